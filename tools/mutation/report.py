#!/usr/bin/env python3
"""The sweep's bookkeeping, for tools/mutation/sweep.sh.

  report.py config MULL_YML OUT_YML TOP [FILE]...
      Writes to OUT_YML the runner's configuration: MULL_YML with its
      includePaths cut down to those that match one of the FILEs (relative
      to TOP), or all of them when no FILE is given. Prints the relative
      paths of the sources it keeps, one a line.
  report.py swept MULL_YML TOP <FILES
      Prints those of the FILEs (relative to TOP, one a line on standard
      input) that MULL_YML's includePaths name.
  report.py survivors REPORT
      Prints, one a line, the name under which Mull switches on each mutant
      that the unit tests let through: the environment variable the runner
      sets for it.
  report.py final REPORT TOP SECOND_PASS EQUIVALENT SECONDS LOG CONFIG
                   [FILE]...
      Prints every survivor as "file:line:column: kind" with its source
      line, compares them with the list of equivalent mutants, prints the
      figures, and exits 1 when a survivor is not on the list, the list
      holds a mutant that is killed or no longer exists, a file that CONFIG
      (the runner's mull.yml) names has no mutant, or a run ended in a way
      the runner does not say. With FILEs, only the list's entries for those
      files are checked.

REPORT is the runner's SQLite report (--reporters=SQLite); SECOND_PASS the
second pass's verdicts, a mutant's name, a tab and "killed SUITE" or
"survived" a line; LOG the confinement's log of the first pass
($CONFINE_LOG). The sweep fails when a test run could not be confined,
by the log or by the run's output: such a run failed without running any
test, and the runner took it for a kill.

A mutant's key, "file:line:column: kind", names the file relative to TOP,
the line and column where the mutated expression starts and Mull's name for
the operator (cxx_eq_to_ne...), so that it can be checked by eye against the
source. Two mutants with the same key would be indistinguishable to the
list; the sweep refuses them rather than guess.
"""
import collections
import os
import re
import sqlite3
import sys

# The runner's codes for a mutant's run: tests failed, tests passed, stopped
# at its time limit, ended by a signal.
KILLED, SURVIVED, TIMED_OUT, CRASHED = 1, 2, 3, 4
NO_CONFINEMENT = "confine: the confinement could not be made"


def mutants(report):
    """(file, line, column, end line, end column, kind, status), ordered by
    place."""
    db = sqlite3.connect(report)
    rows = db.execute(
        "SELECT filename, line_number, column_number, end_line_number,"
        " end_column_number, mutator, status FROM mutant"
        " ORDER BY filename, line_number, column_number, mutator,"
        " end_line_number, end_column_number").fetchall()
    db.close()
    return [tuple(r) for r in rows]


def runs_saying(report, text):
    """How many mutants' runs wrote text."""
    db = sqlite3.connect(report)
    n = db.execute("SELECT count(*) FROM mutant WHERE instr(stdout, ?) > 0"
                   " OR instr(stderr, ?) > 0", (text, text)).fetchone()[0]
    db.close()
    return n


def env_name(m):
    path, line, col, eline, ecol, kind, _ = m
    return "%s:%s:%d:%d:%d:%d" % (kind, path, line, col, eline, ecol)


def key(m, top):
    path, line, col, _, _, kind, _ = m
    return "%s:%d:%d: %s" % (os.path.relpath(path, top), line, col, kind)


def config_lines(mull_yml):
    """The lines of the simple YAML that mull.yml holds, each with the
    regular expression it names when it is an item of includePaths (a list,
    one quoted expression an item), else None."""
    with open(mull_yml) as f:
        lines = f.read().splitlines()
    out, section = [], None
    for line in lines:
        m = re.match(r"^(\w+):", line)
        if m:
            section = m.group(1)
        item = re.match(r"^\s+- '(.*)'\s*$", line)
        regex = item.group(1) if section == "includePaths" and item else None
        out.append((line, regex))
    return out


def include_paths(mull_yml):
    return [regex for _, regex in config_lines(mull_yml) if regex]


def swept(mull_yml, top, files):
    regexes = [re.compile(r) for r in include_paths(mull_yml)]
    for f in files:
        if any(r.search(os.path.join(top, f)) for r in regexes):
            print(f)


def config(mull_yml, out_yml, top, files):
    """Writes mull.yml with the includePaths that none of files matches
    left out."""
    out, kept = [], []
    wanted = [os.path.join(top, f) for f in files]
    for line, regex in config_lines(mull_yml):
        if regex:
            if files and not any(re.search(regex, w) for w in wanted):
                continue
            kept.append(regex)
        out.append(line)
    with open(out_yml, "w") as f:
        f.write("\n".join(out) + "\n")
    if not kept:
        # An empty includePaths would mean every file to Mull.
        os.unlink(out_yml)
    for regex in kept:
        print(regex)


def equivalents(path):
    """{key: reason}; a malformed line is an error, not a silent skip."""
    entries, bad = {}, []
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = re.match(r"^(\S+?):(\d+):(\d+): (\w+): (\S.*)$", line)
            if not m:
                bad.append("%s:%d: not \"file:line:column: kind: reason\": %s"
                           % (path, n, line))
                continue
            k = "%s:%s:%s: %s" % m.group(1, 2, 3, 4)
            if k in entries:
                bad.append("%s:%d: %s is listed twice" % (path, n, k))
            entries[k] = m.group(5)
    return entries, bad


def source_line(top, rel, line):
    try:
        with open(os.path.join(top, rel)) as f:
            return f.read().splitlines()[line - 1]
    except (OSError, IndexError):
        return ""


def confine_log(path):
    """The lines that the confinement added to its log: one "no
    confinement" or "time limit" a run that failed so."""
    try:
        with open(path) as f:
            return collections.Counter(line.strip() for line in f)
    except FileNotFoundError:
        return collections.Counter()


def final(report, top, e2e_results, equivalent, seconds, log, runner_config,
          files):
    all_mutants = list(mutants(report))
    logged = confine_log(log)
    keys = collections.Counter(key(m, top) for m in all_mutants)
    clashes = sorted(k for k, n in keys.items() if n > 1)
    e2e = {}
    if os.path.exists(e2e_results):
        with open(e2e_results) as f:
            for line in f:
                name, _, verdict = line.rstrip("\n").partition("\t")
                e2e[name] = verdict
    unit_killed = [m for m in all_mutants
                   if m[6] in (KILLED, TIMED_OUT, CRASHED)]
    # Stopped by the runner's own limit or by the confinement's.
    timed_out = len([m for m in all_mutants if m[6] == TIMED_OUT]) + \
        logged["time limit"]
    survivors = [m for m in all_mutants if m[6] == SURVIVED]
    second_killed = [m for m in survivors
                     if e2e.get(env_name(m), "").startswith("killed")]
    slow_killed = [m for m in second_killed
                   if e2e[env_name(m)].split(" ")[1] == "unit"]
    left = [m for m in survivors if m not in second_killed]
    unjudged = [m for m in survivors if env_name(m) not in e2e]

    entries, problems = equivalents(equivalent)
    # A status the runner does not document is no verdict.
    problems += ["%s: the runner gave the status %s" % (key(m, top), m[6])
                 for m in all_mutants
                 if m[6] not in (KILLED, SURVIVED, TIMED_OUT, CRASHED)]
    # A file named but not mutated (a mistyped or stale path) is not swept.
    for regex in include_paths(runner_config):
        if not any(re.search(regex, m[0]) for m in all_mutants):
            problems.append("mull.yml's %s: no mutant in such a file" % regex)
    problems += ["%s: two mutants with this key" % k for k in clashes]
    lost = max(runs_saying(report, NO_CONFINEMENT), logged["no confinement"])
    if lost:
        problems.append("%d test runs could not be confined: their verdicts "
                        "are void" % lost)
    swept = set(files)
    left_keys = {key(m, top) for m in left}
    killed_keys = {key(m, top): m for m in all_mutants if m not in left}
    explained = 0

    print("== survivors (file:line:column: kind)")
    for m in left:
        k = key(m, top)
        rel = os.path.relpath(m[0], top)
        mark = "" if k in entries else "   <- not in %s" % \
            os.path.relpath(equivalent, top)
        # The line as it is, and a mark under the column, to check by eye.
        print("%s%s\n    %s\n    %s^" % (k, mark,
                                         source_line(top, rel, m[1]),
                                         " " * (m[2] - 1)))
        if k in entries:
            explained += 1
        else:
            problems.append("%s: survives and is not listed as equivalent" % k)
    for k in sorted(entries):
        rel = k.split(":", 1)[0]
        if swept and rel not in swept:
            continue
        if k in left_keys:
            continue
        if k in killed_keys:
            m = killed_keys[k]
            by = "the unit tests" if m[6] != SURVIVED else \
                "the slow unit tests" if m in slow_killed else \
                "the e2e suite " + e2e[env_name(m)].split(" ", 1)[1]
            problems.append("%s: listed as equivalent but killed by %s; "
                            "remove it from the list" % (k, by))
        else:
            problems.append("%s: listed as equivalent but no such mutant "
                            "exists; remove or update it" % k)

    print("== figures")
    print("mutants:                        %d" % len(all_mutants))
    print("killed by the unit tests:       %d (%d of them by the time limit)"
          % (len(unit_killed), timed_out))
    print("killed by the slow unit tests:  %d" % len(slow_killed))
    print("killed by the e2e suites:       %d" %
          (len(second_killed) - len(slow_killed)))
    print("equivalent (listed):            %d" % explained)
    print("unexplained survivors:          %d" % (len(left) - explained))
    if unjudged:
        print("not judged by the second pass:  %d" % len(unjudged))
    if all_mutants:
        print("caught:                         %.1f%%" %
              (100.0 * (len(unit_killed) + len(second_killed)) /
               len(all_mutants)))
    print("time:                           %ds" % int(float(seconds)))
    if problems:
        print("== the sweep fails:")
        for p in problems:
            print(p)
        return 1
    return 0


def main(argv):
    if len(argv) >= 4 and argv[0] == "config":
        config(argv[1], argv[2], argv[3], argv[4:])
        return 0
    if len(argv) == 3 and argv[0] == "swept":
        swept(argv[1], argv[2], sys.stdin.read().splitlines())
        return 0
    if len(argv) == 2 and argv[0] == "survivors":
        for m in mutants(argv[1]):
            if m[6] == SURVIVED:
                print(env_name(m))
        return 0
    if len(argv) >= 8 and argv[0] == "final":
        return final(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6],
                     argv[7], argv[8:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
