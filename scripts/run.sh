#!/usr/bin/env bash
# Sets up the machine, builds the console optimised and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${QUARRIX_BUILD_DIR:-build/release}
# Hardened optimised build; a new compiler's warning must not stop a user's build.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRIX_BENCH=OFF -DQUARRIX_WERROR=OFF >/dev/null
ninja -C "$BUILD"
# Until the window exists, the console reports what it is.
exec "$BUILD/cmd/quarrix-desktop/quarrix-desktop" --sorvenet-build-info
