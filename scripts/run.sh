#!/usr/bin/env bash
# Sets up the machine, builds the console optimised and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD=${QUARRIX_BUILD_DIR:-build/release}
# Hardened optimised build; a new compiler's warning must not stop a user's build.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRIX_BENCH=OFF -DQUARRIX_WERROR=OFF \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
ninja -C "$BUILD" quarrix-desktop quarrix
# `ssh <name>` to a device runs this command from the managed SSH configuration.
install -D -m 0755 "$BUILD/cmd/quarrix/quarrix" "$HOME/.local/bin/quarrix"
echo "run: installed $HOME/.local/bin/quarrix"
CONSOLE="$BUILD/cmd/quarrix-desktop/quarrix-desktop"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$CONSOLE"
fi
echo "run: no display here; the window opens on a virtual X server (Xvfb), out of sight"
exec xvfb-run -a -s "-screen 0 1440x920x24" "$CONSOLE"
