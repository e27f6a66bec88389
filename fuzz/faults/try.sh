#!/usr/bin/env bash
# Puts one fault into a copy of the checkout, builds a fuzz target there and
# runs it from a copy of its committed corpus until it reports a finding or
# the time is up; then says which, and after how long. A fault is a patch of
# the walk in this directory, named without its .patch. Run as root, as the
# race and ensure targets need.
# Usage: fuzz/faults/try.sh FAULT [SECONDS [TARGET]]   (300, race)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
fault=${1:?usage: $0 FAULT [SECONDS [TARGET]]}
seconds=${2:-300}
target=${3:-race}
patch=$top/fuzz/faults/$fault.patch
[[ -f $patch ]] || { echo "no such fault: $patch" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The checkout as it is, committed or not, without its build directories.
mkdir "$work/src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard |
  xargs -0 cp --parents -t "$work/src")
(cd "$work/src" && git apply "$patch")
cmake -S "$work/src" --preset fuzz -B "$work/build" >/dev/null
cmake --build "$work/build" --target "${target}_fuzz" >/dev/null

mkdir "$work/corpus"
cp "$top/fuzz/corpus/$target"/* "$work/corpus"/
start=$(date +%s%N)
status=0
(cd "$work" && "$work/build/fuzz/${target}_fuzz" -max_total_time="$seconds" \
  -print_final_stats=1 -max_len=4096 "$work/corpus" 2>"$work/log") ||
  status=$?
end=$(date +%s%N)
elapsed=$(((end - start) / 1000000000))
if grep -E '^(race_fuzz: FINDING|ensure_fuzz: DISAGREEMENT)' "$work/log" >/dev/null; then
  sed -n '/^\(race_fuzz: FINDING\|ensure_fuzz: DISAGREEMENT\)/,/^==/p' "$work/log" |
    grep -v '^    .*#[0-9]*$' | head -60
  echo "== $fault: found by $target after ${elapsed}s"
elif ((status != 0)); then
  tail -n 40 "$work/log"
  echo "== $fault: $target failed (status $status) after ${elapsed}s"
  exit 1
else
  grep -E '^stat::number_of_executed_units' "$work/log" || true
  echo "== $fault: not found by $target in ${seconds}s"
fi
