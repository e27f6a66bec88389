#!/usr/bin/env python3
"""Times two commands run alternately, A B A B ..., so that a machine whose
speed wanders during the measurement slows both alike, and prints the median
wall time of each and their ratio. Output goes to /dev/null.

Usage: ab.py RUNS "COMMAND A" "COMMAND B"  (prints: median_a median_b ratio)"""
import os
import shlex
import statistics
import sys
import time


def once(argv, devnull):
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if status != 0:
        sys.exit("%s failed" % argv[0])
    return elapsed


def main():
    runs = int(sys.argv[1])
    a, b = shlex.split(sys.argv[2]), shlex.split(sys.argv[3])
    devnull = os.open(os.devnull, os.O_WRONLY)
    for _ in range(max(3, runs // 20)):
        once(a, devnull)
        once(b, devnull)
    ta, tb = [], []
    for _ in range(runs):
        ta.append(once(a, devnull))
        tb.append(once(b, devnull))
    ma, mb = statistics.median(ta) / 1e6, statistics.median(tb) / 1e6
    print("%.3f %.3f %.3f" % (ma, mb, ma / mb))


if __name__ == "__main__":
    main()
