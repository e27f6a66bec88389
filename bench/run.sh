#!/usr/bin/env bash
# Times fshelper against the floor programs (the cost of the work itself) and
# the tools a user would pick instead, every command of a case in the same
# hyperfine run, and reports medians, ratios and peak memory.
# Needs root (mount namespaces), hyperfine, util-linux and GNU time.
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
tool=$build/fshelper
floors=$build/bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for need in hyperfine unshare findmnt /usr/bin/time python3; do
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
print("| command | median ms | ratio to fshelper | peak KiB |")
print("|---|---:|---:|---:|")
base = data[0]["median"]
for r in data:
    peak = subprocess.run(["/usr/bin/time", "-f", "%M"]
                          + shlex.split(r["command"]),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True).stderr.split()[-1]
    print("| `%s` | %.2f | %.2f | %s |" % (r["command"], r["median"] * 1000,
                                           r["median"] / base, peak))
PY
}

bench() {  # name, hyperfine options and commands...
  local name=$1 file
  shift
  file=$out/$(printf '%s' "$name" | tr -c 'A-Za-z0-9' _).json
  hyperfine -N --style none --export-json "$file" "$@" >/dev/null
  report "$file" "$name"
}

echo "Machine: $(nproc) cores, $(uname -srm), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"

bench "fs.usage -dirPath /" --warmup 50 --min-runs 500 \
  "$tool fs.usage -dirPath /" "$floors/usage_floor /" \
  "df -B1 --output=size,avail /" "stat -f /"

bench "fs.disks, the machine's own mounts" --warmup 20 --min-runs 200 \
  "$tool fs.disks" "$floors/disks_floor" "df -a -B1" \
  "findmnt -J -o SOURCE,TARGET,FSTYPE,OPTIONS,SIZE,AVAIL"

for n in 1000 10000; do
  runs=$((n == 1000 ? 50 : 10))
  export out tool floors n runs top
  unshare -m --propagation private bash -c '
    set -e
    python3 "$top/bench/mount_many.py" "$n" /tmp/fshelper-bench
    '"$(declare -f report bench)"'
    bench "fs.disks, $n extra tmpfs mounts" --warmup 3 --runs "$runs" \
      "$tool fs.disks" "$floors/disks_floor" "df -a -B1" \
      "findmnt -J -o SOURCE,TARGET,FSTYPE,OPTIONS,SIZE,AVAIL"
  '
done
