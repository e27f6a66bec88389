#!/usr/bin/env bash
# Builds the fuzz targets with clang++ (the fuzz preset) and runs each for
# the given number of seconds (default 30), starting from a copy of its
# committed seed corpus.
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}

cmake -S "$top" --preset fuzz -B "$build" >/dev/null
cmake --build "$build"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in "$top"/fuzz/*_fuzz.cc; do
    t=$(basename "$f" _fuzz.cc)
    targets+=("$t")
  done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ran=0
skipped=()
for t in "${targets[@]}"; do
  # ensure and race mount a tmpfs in a private mount namespace and make
  # files that other accounts own, which only root may do; race also runs
  # its attackers as other accounts.
  if [[ ($t == ensure || $t == race) && $(id -u) != 0 ]]; then
    echo "== $t: skipped: needs root (it mounts a tmpfs in a private mount" \
      "namespace and makes files that other accounts own)"
    skipped+=("$t")
    continue
  fi
  mkdir -p "$work/$t"
  cp "$top/fuzz/corpus/$t"/* "$work/$t"/ 2>/dev/null || true
  echo "== $t: ${seconds}s"
  (cd "$work" && "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" \
    -print_final_stats=1 -max_len=4096 "$work/$t" 2>"$work/$t.log") || {
    # A target's own report of a disagreement or a finding can be longer
    # than the tail; it is shown whole, with the trace and the input after
    # it.
    if grep -E '^(ensure_fuzz: DISAGREEMENT|race_fuzz: FINDING)' \
      "$work/$t.log" >/dev/null; then
      sed -n '/^\(ensure_fuzz: DISAGREEMENT\|race_fuzz: FINDING\)/,$p' \
        "$work/$t.log"
    else
      tail -n 60 "$work/$t.log"
    fi
    echo "== $t: FAILED"
    exit 1
  }
  grep -E '^(stat::number_of_executed_units|Done)' "$work/$t.log" || true
  ran=$((ran + 1))
done
echo "fuzz: $ran targets ran ${seconds}s each without a finding"
if ((${#skipped[@]} > 0)); then
  echo "fuzz: skipped, not run as root: ${skipped[*]}"
fi
