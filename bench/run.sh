#!/usr/bin/env bash
# Times fshelper against the floor programs (the cost of the work itself) and
# the tools a user would pick instead, every command of a case in the same
# hyperfine run, and reports medians, ratios and peak memory.
# Needs root (mount namespaces), hyperfine, util-linux, valgrind and GNU time.
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
tool=$build/fshelper
floors=$build/bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for need in hyperfine unshare findmnt valgrind /usr/bin/time python3; do
  command -v "$need" >/dev/null || { echo "bench: $need is missing" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "bench: run as root (mount namespaces)" >&2; exit 1; }

# Prints the table of one hyperfine JSON export: median, ratio to the first
# command, and the peak resident memory of one more run of each.
report() {
  python3 - "$1" "$2" <<'PY'
import json, shlex, subprocess, sys
data = json.load(open(sys.argv[1]))["results"]
print("\n### " + sys.argv[2] + "\n")
print("| command | median ms | ratio to fshelper | peak KiB | instructions |")
print("|---|---:|---:|---:|---:|")
base = data[0]["median"]
for i, r in enumerate(data):
    argv = shlex.split(r["command"])
    peak = subprocess.run(["/usr/bin/time", "-f", "%M"] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True).stderr.split()[-1]
    # Wall time on a shared machine wanders by 10 to 20 percent; the
    # user-space instruction count of the tool and its floor does not.
    instr = "-"
    if i < 2:
        cg = subprocess.run(["valgrind", "--tool=callgrind",
                             "--callgrind-out-file=/dev/null"] + argv,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True).stderr
        instr = "{:,}".format(int(cg.split("Collected :")[1].split()[0]))
    print("| `%s` | %.2f | %.2f | %s | %s |" % (
        r["command"], r["median"] * 1000, r["median"] / base, peak, instr))
PY
}

# bench NAME AB_RUNS HYPERFINE_OPTIONS... COMMANDS...: the first command is
# fshelper and the second its floor. hyperfine runs all the runs of one
# command before the next, so a drift of the machine's speed shows up as a
# difference; the two are therefore also timed alternately by ab.py, whose
# ratio is the one the goals are checked against.
bench() {
  local name=$1 abruns=$2 file
  shift 2
  file=$out/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' _).json
  hyperfine -N --style none --export-json "$file" "$@" >/dev/null
  report "$file" "$name"
  local cmds=()
  for a in "$@"; do [[ $a == -* || $a =~ ^[0-9]+$ ]] || cmds+=("$a"); done
  python3 "$top/bench/ab.py" "$abruns" "${cmds[0]}" "${cmds[1]}" |
    awk '{ printf "\nAlternating runs: fshelper %.2f ms, floor %.2f ms, ratio %.3f\n", $1, $2, $3 }'
}

echo "Machine: $(nproc) cores, $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"

bench "fs.usage -dirPath /" 2000 --warmup 50 --runs 1000 \
  "$tool fs.usage -dirPath /" "$floors/usage_floor /" \
  "df -B1 --output=size,avail /" "stat -f /"

bench "fs.disks, the machine's own mounts" 2000 --warmup 20 --runs 1000 \
  "$tool fs.disks" "$floors/disks_floor" "df -a -B1" \
  "findmnt -J -o SOURCE,TARGET,FSTYPE,OPTIONS,SIZE,AVAIL"

for n in 1000 10000; do
  runs=$((n == 1000 ? 300 : 100))
  export out tool floors n runs top
  unshare -m --propagation private bash -c '
    set -e
    python3 "$top/bench/mount_many.py" "$n" /tmp/fshelper-bench
    '"$(declare -f report bench)"'
    bench "fs.disks, $n extra tmpfs mounts" "$runs" --warmup 3 --runs "$runs" \
      "$tool fs.disks" "$floors/disks_floor" "df -a -B1" \
      "findmnt -J -o SOURCE,TARGET,FSTYPE,OPTIONS,SIZE,AVAIL"
  '
done
