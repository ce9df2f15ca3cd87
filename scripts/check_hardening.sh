#!/usr/bin/env bash
# Checks that the optimised console, as scripts/run.sh builds it, is compiled
# and linked with the release hardening: position-independent, full RELRO, the
# stack protector and fortified libc calls. Only configures a Release build in
# BUILD_DIR and reads its commands, so it costs seconds, not a build.
# usage: check_hardening.sh BUILD_DIR
set -euo pipefail
dir=$1
target=cmd/quarrix-desktop/quarrix-desktop
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARRIX_BENCH=OFF -DQUARRIX_CCACHE=OFF \
  -DCMAKE_UNITY_BUILD=ON >/dev/null
commands=$(ninja -C "$dir" -t commands "$target")
fail() { echo "hardening: $target: $*" >&2; exit 1; }
compiles=$(grep -E ' -c [^ ]+\.(c|cc|cpp|cxx)$' <<<"$commands" || true)
[ -n "$compiles" ] || fail "no compile commands found"
for flag in '-fPI[CE]' -fstack-protector-strong -D_FORTIFY_SOURCE=3 -O3; do
  missing=$(grep -cvE -- " $flag " <<<"$compiles" || true)
  [ "$missing" = 0 ] || fail "$missing sources compiled without $flag"
done
# Nothing later on a line may undo them.
undone=$(grep -cE -- ' -D_FORTIFY_SOURCE=3 .* -U ?_FORTIFY_SOURCE | -O3 .* -O[01gs]? ' <<<"$compiles" || true)
[ "$undone" = 0 ] || fail "$undone sources compiled with fortification or optimisation undone"
link=$(grep -E " -o $target( |$)" <<<"$commands" || true)
[ -n "$link" ] || fail "no link command found"
for flag in -pie -Wl,-z,relro,-z,now; do
  grep -q -- " $flag " <<<"$link " || fail "linked without $flag"
done
echo "hardening: $target: every source with PIE, the stack protector and fortified calls; linked as PIE with full RELRO"
