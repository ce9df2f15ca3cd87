#!/usr/bin/env bash
# Sets up the machine, checks that no include points up the layer order
# (scripts/check_layers), then:
#  1. builds every target once with clang, AddressSanitizer and
#     UndefinedBehaviorSanitizer (the fuzz targets and benchmarks included)
#     and runs every test;
#  2. builds the concurrent packages' tests with ThreadSanitizer and runs them;
#  3. parses every source with g++, the default compiler, with the default
#     options (`cmake -S . -B build -G Ninja`): step 1 already compiled and
#     linked every target, so g++ only has its own diagnostics to add, which
#     come from parsing, not from code generation (scripts/check_gcc.py);
#     every build compiles a package's files as one (unity) to save time, so
#     each header is also parsed alone to prove it names what it includes;
#     and checks that the optimised console as scripts/run.sh builds it gets
#     the release hardening;
#  4. runs each fuzz target for a bounded time from its checked-in seeds.
# The work of 2 and 3 starts once 1 is built and runs beside the tests at the
# lowest priorities, so it takes only the time the tests leave idle (tests
# wait on devices, peers and deadlines) and never slows a test's own steps.
# Warnings fail every build. QUARRIX_CI=1 (set by .ci/run) compiles without ccache.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
scripts/check_layers

JOBS=${QUARRIX_JOBS:-$(nproc)}
CCACHE=ON
[ "${QUARRIX_CI:-0}" = 1 ] && CCACHE=OFF
COMMON=(-G Ninja -DQUARRIX_WERROR=ON -DQUARRIX_CCACHE=$CCACHE)
CLANG=(-DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)
# -O1 -g1 keeps the sanitizer builds fast to compile and to run.
DEBUG=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")

# Packages whose tests also run under ThreadSanitizer: their test targets.
TSAN_TESTS=(
  quarrix_base_test       # contexts, connections, deadlines
  quarrix_base_process_test  # the runner's copies, its context stop and Wait
  quarrix_tls_tlsconn_test  # TLS over a connection
  quarrix_tls_cryptoutil_test  # the file hash that follows its writer
  quarrix_filetransfer_test  # an upload's source prepared on its own thread
  quarrix_yamux_test
  quarrix_transport_wss_test
  quarrix_transport_httpclient_test  # a body read while its context is cancelled
  quarrix_desktopai_test  # model calls cancelled and timed out against the scripted server
  quarrix_audit_test      # concurrent writers
  quarrix_tunnel_test     # the two copies of a forward and their shared budget
  quarrix_admincore_pool_test  # the reuse pool
  quarrix_desktop_test    # the App's locks, the Access lock and the activity gate
  quarrix_e2e_desktop_test  # shells, transfers and tunnels of the device workspace
  quarrix_e2e_ai_test     # the tool runner, its watchdog, and the step loop beside stops, resets, approvals and provider changes
  quarrix_e2e_network_test  # a refresh cycle's probes merging into one view
  quarrix_e2e_externalai_test  # outside-AI calls against revoke, settings and shutdown
  quarrix_platform_windowshell_test  # the shell's workers and event queue
  quarrix_localunlock_test  # the bounded wait for a withdrawn prompt
  quarrix_ownerssh_test   # the install lock between renames and preparations
  quarrix_aiauth_test     # grants, approvals and running calls under one lock
  quarrix_aiauth_server_test  # the socket service's I/O threads, workers and close
  quarrix_sftp_test       # the session's reader against its callers and Close
  quarrix_ownersftp_test  # Close from another thread, the cleanup session
  quarrix_remoteview_test  # a probe closed from its context's end
  quarrix_platform_terminal_test  # the detached launcher's start check
  quarrix_e2e_ownerfiles_test  # watchdogs and probes closing sessions under running operations
  quarrix_e2e_metrics_test  # fleet workers, stage reports and the snapshot cache's lock
  quarrix_e2e_investigation_test  # an investigation's two device workers, its run and a cancel
  quarrix_desktopupdate_test  # feed checks from several threads at once; fetches cancelled mid-body
  quarrix_desktop_update_test  # checks, the periodic task, the download task and the install scheduler against the page's calls and cancels
  quarrix_testing_updatefeed_test  # the update stand-in's held answers against Release
  quarrix_e2e_checks_test  # the scheduler and check runs against saves, invalidation and shutdown
  quarrix_e2e_fleet_test  # fleet task runners, workers, approvals, summaries and checkpoints
  quarrix_testing_cvedb_test  # the CVE stand-in's held answers against Release, clients leaving and Stop
  quarrix_desktop_onboarding_test  # the core's serving thread, its stop and a step's deadline against saves
  quarrix_e2e_onboarding_test  # an approve step under the page's lock against the console's own writes
  quarrix_opsaccount_test  # the account stand-in's routes and held answers against account requests
  quarrix_e2e_hosted_test  # the mailbox device answering on the stand-in's threads while an approval waits
)

# Skipped under ThreadSanitizer, each with its fault:
# - the killed-writers crash test demands 200 trials within a fixed time and
#   reached 179 under the sanitizer's slowdown; it asserts speed, not safety;
# - the provider table in a keyring session drives GLib's D-Bus thread, which
#   synchronises through GLib's own futex locks that the sanitizer cannot see
#   (GLib is not built with it); the table holds no concurrency of ours.
TSAN_SKIP='^(Crash\.KilledWritersLoseNothingAcknowledged|AIProviderStoresKeyringTest\.InAKeyringSession)$'

step() { echo "== $* ($(date -u +%H:%M:%S))"; }

# 1. One ASan+UBSan build for the tests and the fuzz targets.
BUILD=${QUARRIX_BUILD_DIR:-build/asan}
step "sanitizer build in $BUILD"
# The benchmarks are only compiled and linked here, never run.
cmake -S . -B "$BUILD" "${COMMON[@]}" "${CLANG[@]}" "${DEBUG[@]}" -DQUARRIX_FUZZERS=ON \
  -DQUARRIX_BENCH=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
ninja -C "$BUILD" -j"$JOBS"
# 2's build and 3's checks, in the background at the lowest priorities (the
# ThreadSanitizer build, needed first, above the rest), each into its log.
TSAN_BUILD=${QUARRIX_TSAN_BUILD_DIR:-build/tsan}
DEFAULT_BUILD=${QUARRIX_DEFAULT_BUILD_DIR:-build/default}
mkdir -p build
step "thread sanitizer build, g++ and header checks begin in the background"
(
  renice -n 10 -p "$BASHPID" >/dev/null
  cmake -S . -B "$TSAN_BUILD" "${COMMON[@]}" "${CLANG[@]}" "${DEBUG[@]}" -DQUARRIX_TSAN=ON \
    -DQUARRIX_BENCH=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
  exec ninja -C "$TSAN_BUILD" -j"$JOBS" "${TSAN_TESTS[@]}"
) >build/tsan-build.log 2>&1 &
tsan_build=$!
# Each header alone, then every source with the default compiler and
# options, warnings as errors.
(
  renice -n 19 -p "$BASHPID" >/dev/null
  python3 scripts/check_headers.py "$BUILD" "$JOBS"
  cmake -S . -B "$DEFAULT_BUILD" "${COMMON[@]}" -DCMAKE_UNITY_BUILD=ON \
    -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >/dev/null
  exec python3 scripts/check_gcc.py "$DEFAULT_BUILD" "$JOBS"
) >build/default-build.log 2>&1 &
default_build=$!
# ninja stops its compilers when it is stopped.
trap 'kill $tsan_build $default_build 2>/dev/null || true' EXIT
# wait_build NAME PID LOG: waits for a background build; its errors when it failed.
wait_build() {
  if ! wait "$2"; then
    grep -E -B2 -A12 'error|FAILED' "$3" | head -200 || tail -100 "$3"
    echo "$1 build failed (whole output in $3)"
    exit 1
  fi
}

# Sanitizer reports need symbols, and the suppressions match on function names.
SYMBOLIZER=/usr/lib/llvm-16/bin/llvm-symbolizer
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:external_symbolizer_path=$SYMBOLIZER
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:external_symbolizer_path=$SYMBOLIZER
step "tests"
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS" --timeout 600

# 2. ThreadSanitizer: only the listed tests and what they link.
wait_build "thread sanitizer" "$tsan_build" build/tsan-build.log
labels=$(IFS='|'; echo "^(${TSAN_TESTS[*]})\$")
step "tests under thread sanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 external_symbolizer_path=$SYMBOLIZER suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir "$TSAN_BUILD" -L "$labels" -E "$TSAN_SKIP" --output-on-failure -j"$JOBS" \
  --timeout 600

# 4. Fuzzing from the seed corpora, into scratch copies so the checked-in
# seeds stay as they are.
FUZZ_SECONDS=${QUARRIX_FUZZ_SECONDS:-4}
mapfile -t fuzzers < <(find "$BUILD" -type f -perm -u+x -name 'fuzz_*' | sort)
[ ${#fuzzers[@]} -gt 0 ] || { echo "fuzz: no fuzz targets were built"; exit 1; }
# One target per core at a time; each prints its report when it ends.
fuzz_one() {
  local f=$1 name work seeds dict dictfile
  name=$(basename "$f")
  work=$(mktemp -d)
  seeds=$(find internal -type d -path "*/fuzz_corpus/$name" | head -1)
  [ -n "$seeds" ] && cp -r "$seeds/." "$work/"
  dict=()
  dictfile=$(find internal -type f -path "*/fuzz_corpus/$name.dict" | head -1)
  [ -n "$dictfile" ] && dict=(-dict="$dictfile")
  # A fixed seed: the same inputs in the same order on every run.
  if ! "$f" -seed=1 -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=1 "${dict[@]}" \
    "$work" >"$work.log" 2>&1; then
    tail -50 "$work.log"
    echo "fuzz: $name failed"
    rm -rf "$work" "$work.log"
    return 1
  fi
  echo "fuzz: $name $(grep -E '^stat::number_of_executed_units' "$work.log" || true)"
  rm -rf "$work" "$work.log"
}
step "fuzz: ${#fuzzers[@]} targets for ${FUZZ_SECONDS}s each, $JOBS at a time"
# The fuzzers' own processes are counted: the g++ build may still run beside them.
failed=0
running=()
for f in "${fuzzers[@]}"; do
  while [ ${#running[@]} -ge "$JOBS" ]; do
    wait -n -p ended "${running[@]}" || failed=1
    left=()
    for p in "${running[@]}"; do [ "$p" = "$ended" ] || left+=("$p"); done
    running=("${left[@]}")
  done
  fuzz_one "$f" &
  running+=($!)
done
for p in "${running[@]}"; do wait "$p" || failed=1; done
[ "$failed" = 0 ] || { echo "fuzz: a target failed"; exit 1; }
echo "fuzz: ${#fuzzers[@]} targets ran clean"

# 3. The headers', g++'s and the optimised console's hardening.
step "headers alone and g++ with the default options"
wait_build "header and g++" "$default_build" build/default-build.log
tail -2 build/default-build.log
trap - EXIT
bash scripts/check_hardening.sh build/release-flags
step "done"
