#!/usr/bin/env bash
# Sets up the machine, builds everything once with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the whole test suite, then runs each fuzz
# target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

BUILD=${QUARRIX_BUILD_DIR:-build/asan}
# -O1 -g1 keeps the sanitizer build fast to compile and to run.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DQUARRIX_SANITIZE=ON >/dev/null
ninja -C "$BUILD"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 600

FUZZ_BUILD=${QUARRIX_FUZZ_BUILD_DIR:-build/fuzz}
FUZZ_SECONDS=${QUARRIX_FUZZ_SECONDS:-20}
cmake -S . -B "$FUZZ_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQUARRIX_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
# Only the fuzz targets and what they link.
mapfile -t targets < <(ninja -C "$FUZZ_BUILD" -t targets all | grep -oE '^fuzz_[A-Za-z0-9_]+:' | tr -d : | sort -u)
ninja -C "$FUZZ_BUILD" "${targets[@]}"
mapfile -t fuzzers < <(find "$FUZZ_BUILD" -type f -perm -u+x -name 'fuzz_*' | sort)
for f in "${fuzzers[@]}"; do
  echo "fuzz: $(basename "$f") for ${FUZZ_SECONDS}s"
  corpus=$(mktemp -d)
  "$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>"$corpus.log" \
    || { tail -50 "$corpus.log"; echo "fuzz: $(basename "$f") failed"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
echo "fuzz: ${#fuzzers[@]} targets ran clean"
