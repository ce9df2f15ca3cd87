#!/bin/sh
# Quarrix install command for Linux: downloads the pinned kit and package
# from the enrollment mailbox, checks both digests and hands over to the
# kit's preflight and installer.
# Arguments: URL TOKEN KIT_SHA256 PACKAGE_SHA256 RELAY_HTTPS_URL
set -eu

die() {
  printf 'Quarrix install failed: %s\n' "$1" >&2
  exit 1
}

if [ "$#" -ne 5 ]; then
  printf 'Quarrix install failed: expected 5 arguments, got %s\n' "$#" >&2
  exit 2
fi
url=$1
token=$2
kit_sha256=$3
package_sha256=$4
relay_url=$5

# The checker skips a malformed line when another line is good: a digest
# that is not one must stop here.
for digest in "$kit_sha256" "$package_sha256"; do
  case $digest in
    *[!0-9a-f]* | '') die "the digests must be SHA-256 in lowercase hexadecimal" ;;
  esac
  [ "${#digest}" -eq 64 ] || die "the digests must be SHA-256 in lowercase hexadecimal"
done

[ "$(id -u)" = 0 ] || die "run this command as root"
[ "$(uname -s)" = Linux ] || die "this command is for Linux"
[ "$(uname -m)" = x86_64 ] || die "this command is for x86_64 machines"
[ -d /run/systemd/system ] || die "systemd is not running"
case $url in
  https://*) ;;
  *) die "the invitation URL must begin with https://" ;;
esac
umask 077

missing=
for tool in curl tar gzip sha256sum stat bash; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    case $tool in
      sha256sum | stat) package=coreutils ;;
      *) package=$tool ;;
    esac
    case " $missing " in
      *" $package "*) ;;
      *) missing="$missing $package" ;;
    esac
  fi
done
if [ ! -s /etc/ssl/certs/ca-certificates.crt ] && [ ! -s /etc/pki/tls/certs/ca-bundle.crt ]; then
  missing="$missing ca-certificates"
fi
if [ -n "$missing" ]; then
  # Word splitting of the package list is intended.
  if command -v apt-get >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get update
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
  elif command -v dnf >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    dnf install -y $missing
  elif command -v yum >/dev/null 2>&1; then
    # shellcheck disable=SC2086
    yum install -y $missing
  else
    die "missing tools ($missing) and no package manager to install them"
  fi
fi

staging=/var/lib/quarrix-install
if [ -L "$staging" ]; then
  die "$staging is a symbolic link"
fi
if [ -e "$staging" ] && [ ! -d "$staging" ]; then
  die "$staging is not a directory"
fi
if [ ! -d "$staging" ]; then
  mkdir -m 0700 "$staging"
fi
[ "$(stat -c %u "$staging")" = 0 ] || die "$staging is not owned by root"
[ "$(stat -c %a "$staging")" = 700 ] || die "$staging must have mode 0700"

work=$(mktemp -d "$staging/install.XXXXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM

fetch() {
  curl --fail --silent --show-error --proto =https --tlsv1.2 \
    --connect-timeout 15 --max-time 300 \
    -H "Authorization: Bearer $token" -o "$work/$1" "$url/$1"
}
fetch kit.tar.gz
fetch package.tar.gz

printf '%s  %s\n%s  %s\n' "$kit_sha256" "$work/kit.tar.gz" \
  "$package_sha256" "$work/package.tar.gz" | sha256sum -c --quiet -
tar -xzf "$work/kit.tar.gz" -C "$work"
tar -xzf "$work/package.tar.gz" -C "$work"
bash "$work/prepare-linux.sh" --prepare "$relay_url"
python3 "$work/linux.py" install --kit "$work"
