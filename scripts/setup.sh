#!/usr/bin/env bash
# Installs what the build and tests need on Debian 12 and builds OpenSSL 3.5
# once per machine into $QUARRIX_DEPS. Safe to run again: finished steps are skipped.
set -euo pipefail

DEPS=${QUARRIX_DEPS:-/opt/quarrix-deps}
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git perl python3 ca-certificates xz-utils
  clang-16 libclang-rt-16-dev libfuzzer-16-dev llvm-16 lld-16
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libboost1.81-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-bin
  tinyproxy-bin libre2-dev libarchive-dev
  coturn iproute2 nftables
  openssh-server openssh-client
  # An independent HTTP client for the outside-AI socket service, and a
  # reference server for its benchmark.
  curl nginx-light
  # Lint of the installer's shell scripts (the installer tests also run curl
  # and python3 as a device would).
  shellcheck
  # The window (WebKitGTK under GTK 3), its headless display for tests, the
  # owner's password check and the prompt test's keyboard.
  libwebkit2gtk-4.1-dev xvfb xauth libpam0g-dev xdotool
  # A bundle's property list, read by the update's product check (WebKitGTK
  # pulls it in already; named here because the console links it itself).
  libxml2-dev
  # The page's browser tests.
  chromium
  # Glyphs for the page's Chinese (5 MB); without a CJK font every Chinese
  # character is drawn as an empty box.
  fonts-wqy-microhei
  # Terminal windows in tests: the recorder runs their commands in tmux; one
  # test opens the real terminal emulator.
  tmux xterm
  # Remote desktop servers on loopback for the desktop tunnel tests, and
  # one real viewer.
  tigervnc-standalone-server xrdp tigervnc-viewer
  # Test builds make their release key pair with it when configured, and
  # tests check release signatures with it.
  openssl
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

# The page is built with npm and Vite, which need Node.js 20.19 or newer.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "setup: installing nodejs npm"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
node_version=$(node --version | sed 's/^v//')
if [ "$(printf '%s\n' 20.19.0 "$node_version" | sort -V | head -1)" != 20.19.0 ]; then
  echo "setup: the page needs Node.js 20.19 or newer; this machine has $node_version." >&2
  echo "setup: install a newer Node.js (with npm), then run this script again." >&2
  exit 1
fi

# The PAM service that checks the owner's password when the console unlocks.
PAM_SERVICE=/etc/pam.d/quarrix-desktop
if [ ! -f "$PAM_SERVICE" ]; then
  printf 'auth     required pam_unix.so\naccount  required pam_unix.so\n' | $SUDO tee "$PAM_SERVICE" >/dev/null
  echo "setup: installed $PAM_SERVICE"
fi

OPENSSL_STAMP="$DEPS/.openssl-3.5.stamp"
# A static library with what the console and its tests use: no legacy
# ciphers, engines, DTLS or message formats nothing here reads. The stamp
# keeps the options, so a change rebuilds OpenSSL (and ngtcp2 over it).
OPENSSL_OPTIONS="no-shared no-tests no-docs no-apps no-legacy no-engine no-comp no-ssl3 no-dtls
  no-srp no-idea no-camellia no-seed no-sm2 no-sm3 no-sm4 no-aria no-bf no-cast no-rc2 no-rc4 no-rc5
  no-md4 no-mdc2 no-rmd160 no-whirlpool no-gost no-ts no-ct no-cmp no-cms no-ocsp"
OPENSSL_OPTIONS=$(echo $OPENSSL_OPTIONS)
NGTCP2_STAMP="$DEPS/.ngtcp2.stamp"

work=$(mktemp -d /tmp/quarrix-deps.XXXXXX)
trap 'rm -rf "$work"' EXIT

# private_apt SUITE: a private apt state for Debian's SUITE source packages, so the machine's
# own sources stay untouched; apt checks the files against the signed release index.
# Sets APT to the options that select it.
private_apt() {
  local suite=$1 uri
  uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$uri" ] || uri=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  [ -n "$uri" ] || { echo "setup: cannot find the Debian mirror in the apt sources" >&2; exit 1; }
  local d="$work/apt-$suite"
  mkdir -p "$d/lists/partial" "$d/cache/archives/partial"
  cat > "$d/src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  APT=(-o "Dir::Etc::sourcelist=$d/src.sources" -o Dir::Etc::sourceparts=/nonexistent
       -o "Dir::State::Lists=$d/lists" -o "Dir::Cache=$d/cache" -o Debug::NoLocking=1)
  apt-get "${APT[@]}" update -qq
}

build_openssl() {
private_apt trixie
mkdir -p "$work/src"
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
  ./Configure --prefix="$DEPS" --libdir=lib $OPENSSL_OPTIONS
  make -j"$(nproc)"
  # Nothing of an earlier build with other options may stay behind.
  $SUDO rm -rf "$DEPS/include/openssl" "$DEPS"/lib/libcrypto.* "$DEPS"/lib/libssl.* \
    "$DEPS/lib/engines-3" "$DEPS/lib/ossl-modules"
  $SUDO make install_sw
) >"$work/build.log" 2>&1; then
  tail -40 "$work/build.log" >&2
  echo "setup: building OpenSSL $got failed" >&2
  exit 1
fi
printf '%s\n%s\n' "$got" "$OPENSSL_OPTIONS" | $SUDO tee "$OPENSSL_STAMP" >/dev/null
echo "setup: OpenSSL $got ready"
}

if [ -f "$OPENSSL_STAMP" ] && [ -f "$DEPS/lib/libcrypto.a" ] &&
  [ "$(sed -n 2p "$OPENSSL_STAMP")" = "$OPENSSL_OPTIONS" ]; then
  echo "setup: OpenSSL $(head -1 "$OPENSSL_STAMP") already in $DEPS"
else
  build_openssl
  $SUDO rm -f "$NGTCP2_STAMP"
fi

# ngtcp2 >= 1.12 with its OpenSSL 3.5 crypto backend: only Debian unstable carries it.
build_ngtcp2() {
  private_apt sid
  mkdir -p "$work/ngtcp2-src"
  local versions v got=""
  versions=$(apt-cache "${APT[@]}" showsrc ngtcp2 | awk '/^Version:/ {print $2}' | sort -Vru || true)
  for v in $versions; do
    # 1.12 is the first release whose OpenSSL backend speaks OpenSSL 3.5's QUIC TLS interface.
    dpkg --compare-versions "$v" ge 1.12 || continue
    if (cd "$work/ngtcp2-src" && apt-get "${APT[@]}" source --download-only -qq "ngtcp2=$v" >/dev/null 2>&1); then
      got=$v; break
    fi
    echo "setup: ngtcp2 $v did not download, trying an older one"
    rm -f "$work"/ngtcp2-src/*
  done
  [ -n "$got" ] || { echo "setup: no ngtcp2 >= 1.12 source could be downloaded (${versions:-none listed})" >&2; exit 1; }
  echo "setup: building ngtcp2 $got into $DEPS"
  local orig
  orig=$(ls "$work"/ngtcp2-src/ngtcp2_*.orig.tar.* | head -1)
  mkdir -p "$work/ngtcp2"
  tar -xf "$orig" -C "$work/ngtcp2" --strip-components=1
  if ! (
    cd "$work/ngtcp2"
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      -DENABLE_OPENSSL=ON -DENABLE_GNUTLS=OFF -DENABLE_BORINGSSL=OFF -DENABLE_PICOTLS=OFF -DENABLE_WOLFSSL=OFF \
      -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DBUILD_TESTING=OFF \
      -DOPENSSL_ROOT_DIR="$DEPS" -DOPENSSL_USE_STATIC_LIBS=ON -DCMAKE_INSTALL_PREFIX="$DEPS" -DCMAKE_INSTALL_LIBDIR=lib
    cmake --build build
    $SUDO cmake --install build
  ) >"$work/ngtcp2.log" 2>&1; then
    tail -40 "$work/ngtcp2.log" >&2
    echo "setup: building ngtcp2 $got failed" >&2
    exit 1
  fi
  [ -f "$DEPS/lib/libngtcp2_crypto_ossl.a" ] || { echo "setup: ngtcp2 $got gave no OpenSSL crypto backend" >&2; exit 1; }
  echo "$got" | $SUDO tee "$NGTCP2_STAMP" >/dev/null
  echo "setup: ngtcp2 $got ready"
}

if [ -f "$NGTCP2_STAMP" ] && [ -f "$DEPS/lib/libngtcp2.a" ] && [ -f "$DEPS/lib/libngtcp2_crypto_ossl.a" ]; then
  echo "setup: ngtcp2 $(cat "$NGTCP2_STAMP") already in $DEPS"
else
  build_ngtcp2
fi
