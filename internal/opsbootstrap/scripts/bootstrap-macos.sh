#!/bin/sh
# Quarrix install command for macOS: downloads the pinned kit and package
# from the enrollment mailbox, checks both digests and hands over to the
# kit's installer. It installs nothing itself.
# Arguments: URL TOKEN KIT_SHA256 PACKAGE_SHA256 RELAY_HTTPS_URL (unused)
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

# The checker skips a malformed line when another line is good: a digest
# that is not one must stop here.
for digest in "$kit_sha256" "$package_sha256"; do
  case $digest in
    *[!0-9a-f]* | '') die "the digests must be SHA-256 in lowercase hexadecimal" ;;
  esac
  [ "${#digest}" -eq 64 ] || die "the digests must be SHA-256 in lowercase hexadecimal"
done

[ "$(id -u)" = 0 ] || die "run this command as root"
[ "$(uname -s)" = Darwin ] || die "this command is for macOS"
case $url in
  https://*) ;;
  *) die "the invitation URL must begin with https://" ;;
esac
command -v python3 >/dev/null 2>&1 || die "python3 3.8 or newer is required"
python3 -c 'import sys; sys.exit(0 if sys.version_info >= (3, 8) else 1)' ||
  die "python3 3.8 or newer is required"
umask 077

staging="/Library/Application Support/Quarrix-install"
if [ -L "$staging" ]; then
  die "$staging is a symbolic link"
fi
if [ -e "$staging" ] && [ ! -d "$staging" ]; then
  die "$staging is not a directory"
fi
if [ ! -d "$staging" ]; then
  mkdir -m 0700 "$staging"
fi
[ "$(stat -f %u "$staging")" = 0 ] || die "$staging is not owned by root"
[ "$(stat -f %Lp "$staging")" = 700 ] || die "$staging must have mode 0700"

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
  "$package_sha256" "$work/package.tar.gz" | shasum -a 256 -c -s -
tar -xzf "$work/kit.tar.gz" -C "$work"
tar -xzf "$work/package.tar.gz" -C "$work"
python3 "$work/linux.py" install --kit "$work"
