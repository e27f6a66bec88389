#!/usr/bin/env bash
# The mutation sweep over the files that decide what a run with root's
# powers may do (tools/mutation/mull.yml): build them with Mull's plugin,
# run the unit tests once per mutant, run the e2e suites that exercise the
# root rule once per mutant the unit tests let through, and fail when a
# survivor is not in tools/mutation/equivalent.txt or that list holds a
# mutant that is killed or gone. See tools/mutation/README.md.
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
# --no-e2e     the unit tests only.
# --race       also judge the unit survivors with the race suite (slow).
#
# Every mutated binary runs inside tools/mutation/confine.sh, never
# outside; the sweep checks that the confinement holds before anything
# else and refuses to go on when it does not, or when it cannot be made.
#
# The whole script is one block, which the shell reads to its end before it
# runs any of it: an edit of this file during a sweep cannot change what
# the running sweep does.
{
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
here=$top/tools/mutation
confine=$here/confine.sh
mull=${MULL_DIR:-$(cd "$top/.." && pwd)/shared/tools/mull/mull-0.26.1-llvm14-debian12-amd64}
build=$top/build-mull
out=$build/mutation
fast_suites=(ensure caps volumes faults setid)

# One mutant through the e2e suites, in a confinement of its own for each
# suite: prints the mutant's name, a tab, and "killed SUITE" or "survived".
# A run that outlasts ten times the suite's own time is a kill, as the
# runner counts it for the unit tests.
if [[ ${1:-} == --judge-e2e ]]; then
  name=$2
  shift 2
  while (($#)); do
    suite=${1%:*} limit=${1#*:}
    shift
    status=0
    env "$name=1" timeout "$limit" "$confine" \
      python3 "$top/tests/e2e/${suite}_test.py" "$build/fshelper" \
      >/dev/null 2>&1 || status=$?
    if ((status == 125)); then
      printf '%s\terror: no confinement for %s\n' "$name" "$suite"
      exit 1
    elif ((status == 124)); then
      printf '%s\tkilled %s (timeout)\n' "$name" "$suite"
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
  echo "sweep: no Mull at $mull (set MULL_DIR)" >&2
  exit 2
}

# First of all: a mutant may chown "/" or make directories anywhere, so no
# step below runs unless the confinement is shown to hold here and now.
"$confine" --self-test || {
  echo "sweep: refusing to run mutants: the confinement does not hold" >&2
  exit 1
}

# The plugin reads the configuration while compiling, and a change of it
# changes what is compiled in; ninja cannot know, so such a change
# rebuilds everything.
export MULL_CONFIG=$here/mull.yml
echo "== build (preset mutation, $build)"
cmake --preset mutation >/dev/null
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

# The files swept: every one of mull.yml, or those changed since a commit.
files=()
if [[ -n $since ]]; then
  mapfile -t files < <(git diff --name-only "$since" -- src)
  ((${#files[@]})) || files=(none)
fi
mapfile -t kept < <(python3 "$here/report.py" config "$MULL_CONFIG" \
  "$out/mull.yml" "$top" "${files[@]}")
if ((${#kept[@]} == 0)); then
  echo "sweep: no file of the sweep changed since $since: nothing to do"
  exit 0
fi
swept=()
if [[ -n $since ]]; then
  swept=("${files[@]}")
  echo "sweep: only the files changed since $since: ${kept[*]}"
fi

# The runner runs inside a confinement, and each test run it starts (the
# run without mutants and every mutant's) in one of its own within it:
# whatever a mutant leaves behind, a chowned "/", a stale mount, test trees
# in /tmp, is gone before the next run starts.
echo "== unit tests, once per mutant ($workers at a time)"
MULL_CONFIG=$out/mull.yml "$confine" --rw "$out" -- \
  "$mull/bin/mull-runner-14" --workers "$workers" \
  --test-program="$confine" --allow-surviving \
  --reporters=IDE --reporters=SQLite --report-dir="$out" \
  --report-name=unit "$build/fshelper_tests" -- "$build/fshelper_tests" \
  >"$out/unit.log" 2>&1 || {
  tail -n 30 "$out/unit.log" >&2
  echo "sweep: the runner failed; its output is in $out/unit.log" >&2
  exit 1
}
mapfile -t survivors < <(python3 "$here/report.py" survivors "$out/unit.sqlite")
echo "unit sweep done in $((SECONDS - start))s: ${#survivors[@]} survivors"

: >"$out/e2e.txt"
if ((e2e && ${#survivors[@]})); then
  # Each suite once without a mutant, confined: it must pass, and its time
  # sets the limit of a mutant's run.
  judge=()
  for s in "${suites[@]}"; do
    t0=$(date +%s%N)
    "$confine" python3 "$top/tests/e2e/${s}_test.py" "$build/fshelper" \
      >"$out/e2e-$s.log" 2>&1 || {
      cat "$out/e2e-$s.log" >&2
      echo "sweep: the e2e suite $s fails without a mutant" >&2
      exit 1
    }
    ms=$((($(date +%s%N) - t0) / 1000000))
    limit=$(((ms * 10 + 999) / 1000))
    ((limit >= 10)) || limit=10
    judge+=("$s:$limit")
  done
  echo "== e2e suites (${suites[*]}) on the unit survivors ($workers at a time)"
  printf '%s\n' "${survivors[@]}" |
    xargs -d '\n' -P "$workers" -I{} "$here/sweep.sh" --judge-e2e {} \
      "${judge[@]}" >"$out/e2e.txt" || {
      grep -P '\terror' "$out/e2e.txt" >&2 || true
      echo "sweep: an e2e run could not be made confined" >&2
      exit 1
    }
fi

status=0
python3 "$here/report.py" final "$out/unit.sqlite" "$top" "$out/e2e.txt" \
  "$here/equivalent.txt" $((SECONDS - start)) "${swept[@]}" |
  tee "$out/survivors.txt" || status=$?
exit "$status"
}
