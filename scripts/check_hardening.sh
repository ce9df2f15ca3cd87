#!/usr/bin/env bash
# Checks that an executable carries the release hardening: PIE, full RELRO,
# the stack protector and fortified libc calls.
set -euo pipefail
bin=$1
fail() { echo "hardening: $bin: $*" >&2; exit 1; }
readelf -h "$bin" | grep -q 'Type:.*DYN' || fail "not a position-independent executable"
readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "no RELRO segment"
readelf -dW "$bin" | grep -qE 'BIND_NOW|FLAGS.*NOW' || fail "RELRO is not full (no BIND_NOW)"
syms=$(readelf -sW --dyn-syms "$bin")
grep -q '__stack_chk_fail' <<<"$syms" || fail "no stack protector"
grep -qE '__[a-z0-9_]+_chk(@|$| )' <<<"$syms" || fail "no fortified libc calls"
echo "hardening: $bin: PIE, full RELRO, stack protector, fortified calls"
