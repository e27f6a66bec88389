#!/usr/bin/env bash
# Checks that a Linux build of fshelper, before stripping, is hardened: a
# static position-independent executable with read-only relocations bound
# at start, whose own functions carry stack-protector checks. Works for any
# architecture that llvm-objdump-14 reads.
# Usage: tools/check-hardening.sh BUILD/fshelper
set -euo pipefail
bin=${1:?usage: tools/check-hardening.sh FILE}
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump || echo objdump)

fail() {
  echo "check-hardening: $bin: $*" >&2
  exit 1
}

# grep reads its whole input rather than stop at the first match (-q),
# so that readelf never writes into a closed pipe, which pipefail would
# count as a failure.
readelf -h "$bin" | grep 'Type: *DYN' >/dev/null ||
  fail "not position-independent"
readelf -l "$bin" | grep 'INTERP' >/dev/null &&
  fail "not static: it names a loader"
readelf -l "$bin" | grep 'GNU_RELRO' >/dev/null || fail "no RELRO segment"
readelf -d "$bin" | grep -E 'BIND_NOW|FLAGS_1.*NOW' >/dev/null ||
  fail "no BIND_NOW"

# The functions that hold a local array and so must check their canary; the
# walk that root runs first of all.
checked=$("$objdump" -d --demangle --no-show-raw-insn "$bin" | awk '
  /^[0-9a-f]+ <.*>:$/ { fn = $0; next }
  /<__stack_chk_fail/ && fn ~ /fshelper::/ { seen[fn] = 1 }
  END { for (f in seen) print f }')
count=$(grep -c . <<<"$checked" || true)
((count > 0)) || fail "no function of the tool checks a stack canary"
grep -q 'fshelper::PathWalker::followLink' <<<"$checked" ||
  fail "the link walk has no stack-protector check"

echo "check-hardening: $bin: ok (static PIE, RELRO, BIND_NOW; $count functions of the tool check a stack canary)"
