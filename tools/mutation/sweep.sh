#!/usr/bin/env bash
# The mutation sweep over the files that decide what a run with root's
# powers may do (tools/mutation/mull.yml): build them with Mull's plugin,
# run the unit tests once per mutant, judge each mutant that they let
# through again with the slow unit tests and the e2e suites that exercise
# the root rule, and fail when a survivor is not in
# tools/mutation/equivalent.txt or that list holds a mutant that is killed
# or gone. See tools/mutation/README.md.
#
#   tools/mutation/sweep.sh [--workers N] [--since REF | --changed]
#                           [--no-e2e] [--race | --no-race]
#
# --workers N  test runs at a time (default: the number of processors).
#              Every run has a confinement of its own, so that the runs
#              share no file, mount or account and the verdicts do not
#              depend on N. MUTATION_WORKERS sets it too.
# --since REF  sweep only the files of mull.yml changed since the commit
#              REF; --changed (or REF "release") takes the last release
#              tag, and the full sweep when there is none. MUTATION_SINCE
#              sets it too.
# --no-e2e     the first pass only: the unit tests but the slow ones.
# --race       also judge the survivors with the race suite (slow).
#
# Every mutated binary runs inside tools/mutation/confine.c, built first
# into build-mull/confine, never outside; the sweep checks that the
# confinement holds before anything else and refuses to go on when it does
# not, or when it cannot be made.
#
# The whole script is one block, which the shell reads to its end before it
# runs any of it, and the second pass runs a copy of it taken at the start:
# an edit of this file during a sweep cannot change what the running sweep
# does.
{
set -euo pipefail
if [[ ${1:-} == --judge ]]; then
  top=$2
  shift 2
  set -- --judge "$@"
else
  top=$(cd "$(dirname "$0")/../.." && pwd)
fi
cd "$top"
here=$top/tools/mutation
build=$top/build-mull
confine=$build/confine
out=$build/mutation
# Mull: where MULL_DIR says, else in shared/tools/mull beside the
# repository or beside any directory above it (a clone may stand deeper
# than the original), else the workplace's own.
if [[ -z ${MULL_DIR:-} ]]; then
  d=$top
  while :; do
    d=$(dirname "$d")
    MULL_DIR=$d/shared/tools/mull/mull-0.26.1-llvm14-debian12-amd64
    [[ -d $MULL_DIR && $d != / ]] && break
    if [[ $d == / ]]; then
      MULL_DIR=/work/shared/tools/mull/mull-0.26.1-llvm14-debian12-amd64
      break
    fi
  done
fi
export MULL_DIR
mull=$MULL_DIR
fast_suites=(cli usage disks ensure caps volumes faults setid)
# The unit tests that make thousands of nested directories take four fifths
# of the unit suite's time; the first pass leaves them out, and the second
# runs them on what the first let through.
slow_tests=EnsureTest.LastPartAtTheLengthLimit:EnsureTest.VeryDeepPathFailsCleanly

# One mutant through the second pass: the slow unit tests, then each e2e
# suite, each run in a confinement of its own and stopped at its limit.
# Prints the mutant's name, a tab, and "killed SUITE" or "survived". The
# confinement's log, not the exit status, tells a run that it stopped or
# could not confine from one that failed.
if [[ ${1:-} == --judge ]]; then
  name=$2
  shift 2
  while (($#)); do
    suite=${1%:*} limit=${1#*:}
    shift
    if [[ $suite == unit ]]; then
      cmd=("$build/fshelper_tests" "--gtest_filter=$slow_tests")
    else
      cmd=(python3 "$top/tests/e2e/${suite}_test.py" "$build/fshelper")
    fi
    status=0
    log=$(mktemp)
    # A shell drops a variable whose name is not a shell name, as Mull's
    # are; the e2e harness gives scripts a "$BIN" that sets it again from
    # FSHELPER_MUTANT.
    env "$name=1" FSHELPER_MUTANT="$name" CONFINE_LOG="$log" \
      "$confine" --limit "$limit" -- \
      "${cmd[@]}" >/dev/null 2>&1 || status=$?
    why=$(cat "$log")
    rm -f "$log"
    if [[ $why == *"no confinement"* ]]; then
      printf '%s\terror: no confinement for %s\n' "$name" "$suite"
      exit 1
    elif [[ $why == *"time limit"* ]]; then
      printf '%s\tkilled %s (time limit)\n' "$name" "$suite"
      exit 0
    elif ((status != 0)); then
      printf '%s\tkilled %s\n' "$name" "$suite"
      exit 0
    fi
  done
  printf '%s\tsurvived\n' "$name"
  exit 0
fi

workers=${MUTATION_WORKERS:-$(nproc)}
since=${MUTATION_SINCE:-}
e2e=1
suites=("${fast_suites[@]}")
while (($#)); do
  case $1 in
    --workers) workers=$2; shift 2 ;;
    --since) since=$2; shift 2 ;;
    --changed) since=release; shift ;;
    --no-e2e) e2e=0; shift ;;
    --race) suites=("${fast_suites[@]}" race); shift ;;
    --no-race) suites=("${fast_suites[@]}"); shift ;;
    *) echo "usage: $0 [--workers N] [--since REF | --changed] [--no-e2e] [--race]" >&2; exit 2 ;;
  esac
done
if [[ $since == release ]]; then
  since=$(git describe --tags --abbrev=0 2>/dev/null) || {
    echo "sweep: no release tag yet: sweeping every file"
    since=
  }
fi
[[ $workers =~ ^[1-9][0-9]*$ ]] || { echo "sweep: --workers $workers: not a number" >&2; exit 2; }

start=$SECONDS
[[ -x $mull/bin/mull-runner-14 ]] || {
  echo "sweep: no Mull at $mull, nor in shared/tools/mull above $top (set MULL_DIR)" >&2
  exit 2
}
if [[ -n $since ]] && ! git rev-parse --verify --quiet "$since^{commit}" >/dev/null; then
  echo "sweep: $since: no such commit" >&2
  exit 2
fi

# One sweep at a time in build-mull. The lock is held as long as any
# process of this sweep lives, a runner left behind by a stopped sweep too.
mkdir -p "$build"
exec 8>"$build/sweep.lock"
flock -n 8 || {
  echo "sweep: another sweep is running in $build" >&2
  exit 1
}
self=$build/sweep.sh.running
cp "$here/sweep.sh" "$self"

# First of all: a mutant may chown "/" or make directories anywhere, so no
# step below runs unless the confinement is shown to hold here and now.
cc -std=c11 -O2 -Wall -Wextra -Werror -o "$confine.new" "$here/confine.c"
mv "$confine.new" "$confine"
"$confine" --self-test || {
  echo "sweep: refusing to run mutants: the confinement does not hold" >&2
  exit 1
}

# The plugin reads the configuration while compiling, and a change of it
# changes what is compiled in; ninja cannot know, so such a change
# rebuilds everything.
export MULL_CONFIG=$here/mull.yml
echo "== build (preset mutation, $build)"
# The preset finds Mull beside the repository; MULL_DIR may say otherwise.
cmake --preset mutation \
  "-DCMAKE_CXX_FLAGS=-fpass-plugin=$mull/lib/mull-ir-frontend-14 -g -grecord-command-line -O0" \
  >/dev/null
stamp=$build/mull.yml.built
clean=()
if ! cmp -s "$MULL_CONFIG" "$stamp"; then
  clean=(--clean-first)
fi
cmake --build --preset mutation "${clean[@]}" >"$build/build.log" 2>&1 || {
  cat "$build/build.log" >&2
  exit 1
}
cp "$MULL_CONFIG" "$stamp"

rm -rf "$out"
mkdir -p "$out"

# The files swept: every one of mull.yml, or those changed since a commit
# when nothing else that the verdicts depend on changed (other sources,
# the tests, the sweep itself, the build).
files=()
if [[ -n $since ]]; then
  git diff --name-only "$since" -- src tests tools/mutation CMakeLists.txt \
    CMakePresets.json >"$out/changed.txt"
  python3 "$here/report.py" swept "$MULL_CONFIG" "$top" \
    <"$out/changed.txt" >"$out/swept.txt"
  if [[ ! -s $out/changed.txt ]]; then
    echo "sweep: nothing that the sweep depends on changed since $since: nothing to do"
    exit 0
  elif ! cmp -s "$out/changed.txt" "$out/swept.txt"; then
    echo "sweep: more than the swept files changed since $since: sweeping every file"
  else
    mapfile -t files <"$out/swept.txt"
    echo "sweep: only the files changed since $since: ${files[*]}"
  fi
fi
python3 "$here/report.py" config "$MULL_CONFIG" "$out/mull.yml" "$top" \
  "${files[@]}" >"$out/kept.txt"
[[ -s $out/kept.txt ]] || {
  echo "sweep: mull.yml names no file to sweep" >&2
  exit 1
}

# Runs cmd confined without a mutant: it must pass. Prints the limit for a
# mutant's run of it: ten times its time here, rounded up to whole seconds,
# and at least `floor`.
limit_for() {
  local log=$1 floor=$2 t0 ms limit
  shift 2
  t0=$(date +%s%N)
  "$confine" -- "$@" >"$log" 2>&1 || {
    cat "$log" >&2
    echo "sweep: fails without a mutant: $*" >&2
    return 1
  }
  ms=$((($(date +%s%N) - t0) / 1000000))
  limit=$(((ms * 10 + 999) / 1000))
  ((limit >= floor)) || limit=$floor
  echo "$limit"
}

# The first pass. The runner runs inside a confinement, and each test run
# it starts (the run without mutants and every mutant's) in one of its own
# within it: whatever a mutant leaves behind, a chowned "/", a stale mount,
# test trees in /tmp, is gone before the next run starts. A run stops at
# its first failing test, and one that outlasts ten times the unmutated
# run (at least 5 s; the runner's own limit is twice as long) is killed.
unit=("$build/fshelper_tests" "--gtest_filter=-$slow_tests" --gtest_fail_fast)
unit_limit=$(limit_for "$out/unit-baseline.log" 5 "${unit[@]}")
echo "== unit tests, once per mutant ($workers at a time, ${unit_limit}s each at most)"
MULL_CONFIG=$out/mull.yml CONFINE_LOG=$out/confine.log "$confine" --rw "$out" -- \
  "$mull/bin/mull-runner-14" --workers "$workers" \
  --test-program="$confine" --allow-surviving \
  --reporters=IDE --reporters=SQLite --report-dir="$out" \
  --report-name=unit "$build/fshelper_tests" -- \
  --limit "$unit_limit" -- "${unit[@]}" >"$out/unit.log" 2>&1 || {
  tail -n 30 "$out/unit.log" >&2
  echo "sweep: the runner failed; its output is in $out/unit.log" >&2
  exit 1
}
python3 "$here/report.py" survivors "$out/unit.sqlite" >"$out/survivors-unit.txt"
mapfile -t survivors <"$out/survivors-unit.txt"
echo "unit pass done in $((SECONDS - start))s: ${#survivors[@]} survivors"

# The second pass, over the first pass's survivors: the slow unit tests and
# the e2e suites, each once without a mutant first, which must pass and
# whose time sets the limit of a mutant's run.
: >"$out/e2e.txt"
if ((e2e && ${#survivors[@]})); then
  limit=$(limit_for "$out/slow-baseline.log" 10 "$build/fshelper_tests" \
    "--gtest_filter=$slow_tests")
  judge=("unit:$limit")
  for s in "${suites[@]}"; do
    limit=$(limit_for "$out/e2e-$s.log" 10 python3 \
      "$top/tests/e2e/${s}_test.py" "$build/fshelper")
    judge+=("$s:$limit")
  done
  echo "== slow unit tests and e2e suites (${suites[*]}) on the survivors ($workers at a time)"
  printf '%s\n' "${survivors[@]}" |
    xargs -d '\n' -P "$workers" -I{} "$self" --judge "$top" {} \
      "${judge[@]}" >"$out/e2e.txt" || {
      grep -P '\terror' "$out/e2e.txt" >&2 || true
      echo "sweep: a second-pass run could not be made confined" >&2
      exit 1
    }
fi

status=0
python3 "$here/report.py" final "$out/unit.sqlite" "$top" "$out/e2e.txt" \
  "$here/equivalent.txt" $((SECONDS - start)) "$out/confine.log" \
  "$out/mull.yml" "${files[@]}" |
  tee "$out/survivors.txt" || status=$?
exit "$status"
}
