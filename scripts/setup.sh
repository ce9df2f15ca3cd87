#!/usr/bin/env bash
# Installs what the build and tests need on Debian 12 and builds OpenSSL 3.5
# once per machine into $QUARRIX_DEPS. Safe to run again: finished steps are skipped.
set -euo pipefail

DEPS=${QUARRIX_DEPS:-/opt/quarrix-deps}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git perl ca-certificates xz-utils
  clang-16 libclang-rt-16-dev libfuzzer-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libboost1.81-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-bin
  tinyproxy-bin libre2-dev libarchive-dev iproute2
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

OPENSSL_STAMP="$DEPS/.openssl-3.5.stamp"
if [ -f "$OPENSSL_STAMP" ] && [ -f "$DEPS/lib/libcrypto.a" ]; then
  echo "setup: OpenSSL $(cat "$OPENSSL_STAMP") already in $DEPS"
  exit 0
fi

# Fetch the source through a private apt state so the machine's own sources stay untouched;
# apt checks the files against the signed release index.
work=$(mktemp -d /tmp/quarrix-openssl.XXXXXX)
trap 'rm -rf "$work"' EXIT
uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$uri" ] || uri=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$uri" ] || { echo "setup: cannot find the Debian mirror in the apt sources" >&2; exit 1; }
mkdir -p "$work/lists/partial" "$work/src"
cat > "$work/trixie-src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
APT=(-o "Dir::Etc::sourcelist=$work/trixie-src.sources" -o Dir::Etc::sourceparts=/nonexistent
     -o "Dir::State::Lists=$work/lists" -o Dir::Cache=$work/cache -o Debug::NoLocking=1)
mkdir -p "$work/cache/archives/partial"
apt-get "${APT[@]}" update -qq
versions=$(apt-cache "${APT[@]}" showsrc openssl | awk '/^Version:/ {print $2}' | grep -E '^3\.5\.' | sort -Vru || true)
[ -n "$versions" ] || { echo "setup: the mirror lists no OpenSSL 3.5.x source" >&2; exit 1; }
got=""
for v in $versions; do
  if (cd "$work/src" && apt-get "${APT[@]}" source --download-only -qq "openssl=$v" >/dev/null 2>&1); then
    got=$v; break
  fi
  echo "setup: OpenSSL $v did not download, trying an older one"
  rm -f "$work"/src/*
done
[ -n "$got" ] || { echo "setup: no OpenSSL 3.5.x source listed by the mirror could be downloaded ($versions)" >&2; exit 1; }
echo "setup: building OpenSSL $got into $DEPS"
orig=$(ls "$work"/src/openssl_*.orig.tar.* | head -1)
mkdir -p "$work/build"
tar -xf "$orig" -C "$work/build" --strip-components=1
if ! (
  cd "$work/build"
  ./Configure --prefix="$DEPS" --libdir=lib no-shared no-tests no-docs no-apps
  make -j"$(nproc)"
  $SUDO make install_sw
) >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  echo "setup: building OpenSSL $got failed" >&2
  exit 1
fi
echo "$got" | $SUDO tee "$OPENSSL_STAMP" >/dev/null
echo "setup: OpenSSL $got ready"
