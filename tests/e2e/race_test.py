"""fs.ensureDirWritable run as root on a path inside a directory that an
unprivileged account owns, while that account swaps links in as fast as it
can. A root run must never hand over something of root's, nor create a
directory outside the account's own tree, whoever wins the race; nor must a
run by another account that holds root's powers over files (CAP_CHOWN,
CAP_DAC_OVERRIDE and CAP_FOWNER), as a service may.

Also `python3 race_test.py PATH/TO/fshelper --measure [RUNS [SLOW_RUNS]]`
counts the runs in which the racer got something of root's, per kind of
attack, without asserting; that is how a build is compared with another."""
import grp
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import needs_strace

# Runs per kind of race. The plain runs take a few milliseconds each; the
# slowed ones a quarter of a second, so there are few of them.
RUNS = 250
SLOW_RUNS = 8
PLANTED_RUNS = 25
SLOW_PLANTED_RUNS = 2
# A sanitizer's runtime makes each start of the tool some hundred
# milliseconds long; such a build, which is there to catch memory errors on
# the paths that losing a race takes, gets a fifth of the runs.
if harness.sanitized():
    RUNS, PLANTED_RUNS = RUNS // 5, PLANTED_RUNS // 5

# Every system call of the tool waits this long (microseconds) before it
# starts, which leaves the racer ample time between any check and any act.
SLOW = ["strace", "-f", "-o", "/dev/null", "-e", "inject=all:delay_enter=5000"]

# The racer reads the name it is to attack from this many bytes of a file
# that it maps, so that the test can aim it at each run's new name without
# a system call in the racer's loop.
CTL_SIZE = 256

# The racer, run as the unprivileged account inside its directory. For the
# name it is aimed at, it waits for a directory to appear there and swaps it
# with the link "NAME.lnk" (which the test plants beforehand) in one
# renameat2 call, so that the name never stands empty; where the file system
# cannot exchange, it moves the directory away and renames the link in. It
# attacks each name once, and ends by itself when its parent goes or after
# the given number of seconds.
RACER = r'''
import ctypes, errno, mmap, os, sys, time
home, ctl = sys.argv[1], sys.argv[2]
seconds, size = float(sys.argv[3]), int(sys.argv[4])
os.chdir(home)
libc = ctypes.CDLL(None, use_errno=True)
renameat2 = getattr(libc, "renameat2", None)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
with open(ctl, "rb") as f:
    aim = mmap.mmap(f.fileno(), size, access=mmap.ACCESS_READ)
parent = os.getppid()
deadline = time.monotonic() + seconds
print("ready", flush=True)
seen, done, spins = None, True, 0
while True:
    spins += 1
    if spins % 4096 == 0 and (time.monotonic() > deadline
                              or os.getppid() != parent):
        sys.exit(0)
    raw = aim[:size]
    if raw != seen:
        seen = raw
        name = raw.split(b"\0", 1)[0]
        spare, away = name + b".lnk", name + b".old"
        done = not name
    if done:
        continue
    if renameat2 is not None:
        if renameat2(AT_FDCWD, spare, AT_FDCWD, name, RENAME_EXCHANGE) == 0:
            done = True
            continue
        if ctypes.get_errno() not in (errno.EINVAL, errno.ENOSYS):
            continue
        renameat2 = None
    try:
        os.rename(name, away)
    except OSError:
        continue
    try:
        os.rename(spare, name)
    except OSError:
        pass
    done = True
'''

# The races: a label, the prefix of each run's new name (NAME), what the
# racer's link leads to, and the path asked for below the account's
# directory. The racer swaps NAME.
#  - the new last directory, for a link to a root-owned mode-600 file (a
#    stand-in for /etc/shadow), and for one to a root-owned directory (for
#    /etc);
#  - the new parent, for a link to a root-owned tree: the tree's "keep" must
#    not change hands, and its "fresh" must never be made.
RACES = {
    "file swap": ("n", "secret", "%s"),
    "directory swap": ("d", "etc", "%s"),
    "parent moved and replaced": ("p", "tree", "%s/keep"),
    "creation through a moved parent": ("q", "tree", "%s/fresh"),
}

# Links to a root-owned directory, placed before the runs: a label, the
# directory that holds the link ("home", the account's, or "pub", root's
# sticky, world-writable one, like /tmp), the link's name, the path asked
# for below that directory, and whose link it is. The account's link is one
# it made itself. Root's is root's own link to "etc", hard-linked there
# (`ln -P`) as if it had been moved in: the link is root's, but it stands
# where others choose what is found.
PLANTED = {
    "planted link": ("home", "planted", "planted", "account"),
    "creation through a planted link": ("home", "via", "via/x/y", "account"),
    "root's link in the home": ("home", "hl", "hl", "root"),
    "creation through root's link in the home":
        ("home", "hl", "hl/planted", "root"),
    "root's link in a sticky directory": ("pub", "hl", "hl", "root"),
    "creation through root's link in a sticky directory":
        ("pub", "hl", "hl/planted", "root"),
}

LABELS = list(RACES) + list(PLANTED)


def missing_setup():
    """Why the races cannot run here, or None."""
    if not sys.platform.startswith("linux"):
        return "races through setpriv(1) and renameat2, which only Linux has"
    if os.geteuid() != 0:
        return ("needs root: only a root run hands a directory to another "
                "account, and only root can start the racer as nobody")
    if not shutil.which("setpriv"):
        return "needs setpriv(1) (util-linux) to run the racer as nobody"
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return "needs the account nobody to play the racing user"
    return None


class Arena:
    """A root-owned directory holding the unprivileged account's directory
    "home", root's sticky, world-writable directory "pub", root's stand-ins
    for what an attacker would want, and a racer that runs as the account.
    It is a tmpfs of the test's own, so that what refuses the links is the
    walk's rule for links and not the volume that holds /tmp."""

    def __init__(self):
        pw = pwd.getpwnam("nobody")
        self.uid, self.gid = pw.pw_uid, pw.pw_gid
        self.group = grp.getgrgid(self.gid).gr_name
        self.racer = None
        self.base = tempfile.mkdtemp(prefix="fsh-race-")
        harness.mount("-t", "tmpfs", "-o", "mode=0755", "fsh-race", self.base)
        os.chmod(self.base, 0o755)
        self.home = os.path.join(self.base, "home")
        os.mkdir(self.home)
        os.chmod(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)
        # Made once: the stand-ins are made afresh after a lost run, while a
        # link planted here must stay for the runs that follow.
        self.pub = os.path.join(self.base, "pub")
        os.mkdir(self.pub)
        os.chmod(self.pub, 0o1777)
        notes = os.path.join(self.pub, "notes")
        with open(notes, "w") as f:
            f.write("root's file in a shared directory\n")
        os.chmod(notes, 0o644)
        self.ctl = os.path.join(self.base, "ctl")
        with open(self.ctl, "wb") as f:
            f.write(b"\0" * CTL_SIZE)
        os.chmod(self.ctl, 0o644)
        self.ctl_fd = os.open(self.ctl, os.O_WRONLY)
        self.make_standins()
        self.expected = self.snapshot()

    def make_standins(self):
        for name in ["secret", "etc", "tree", "etc.lnk"]:
            p = os.path.join(self.base, name)
            if os.path.isdir(p) and not os.path.islink(p):
                shutil.rmtree(p)
            elif os.path.lexists(p):
                os.unlink(p)
        secret = os.path.join(self.base, "secret")
        with open(secret, "w") as f:
            f.write("root:$6$stand-in:19000:0:99999:7:::\n")
        os.chown(secret, 0, 0)
        os.chmod(secret, 0o600)
        for d in ["etc", "tree", "tree/keep"]:
            p = os.path.join(self.base, d)
            os.mkdir(p)
            os.chown(p, 0, 0)
            os.chmod(p, 0o755)
        passwd = os.path.join(self.base, "etc", "passwd")
        with open(passwd, "w") as f:
            f.write("root:x:0:0:root:/root:/bin/sh\n")
        os.chown(passwd, 0, 0)
        os.chmod(passwd, 0o644)
        # Root's own link to "etc", which the planted shapes hard-link into
        # other directories.
        os.symlink(os.path.join(self.base, "etc"),
                   os.path.join(self.base, "etc.lnk"))

    def snapshot(self):
        """Owner, group, mode and contents (a link's text) of everything
        here outside the account's directory. The link count is left out:
        a hard link planted in the account's directory changes that of the
        link it names without changing anything of root's."""
        seen = []
        for root, dirs, files in os.walk(self.base):
            if root == self.base:
                dirs.remove("home")
            for name in sorted(dirs + files):
                p = os.path.join(root, name)
                st = os.lstat(p)
                data = None
                if stat.S_ISREG(st.st_mode):
                    with open(p, "rb") as f:
                        data = f.read()
                elif stat.S_ISLNK(st.st_mode):
                    data = os.readlink(p)
                seen.append((os.path.relpath(p, self.base), st.st_uid,
                             st.st_gid, st.st_mode, data))
        st = os.lstat(self.base)
        return [(".", st.st_uid, st.st_gid, st.st_mode, None)] + sorted(seen)

    def check(self):
        """What changed outside the account's directory, as text; the
        stand-ins are made afresh when anything did."""
        now = self.snapshot()
        if now == self.expected:
            return None
        diff = sorted(set(now) ^ set(self.expected), key=repr)
        self.make_standins()
        return repr(diff)

    def start_racer(self, seconds):
        # The interpreter that runs the tests may live where nobody cannot
        # reach it, in root's home; the system's own is the fallback.
        errors = []
        for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
            self.racer = subprocess.Popen(
                ["setpriv", "--reuid=nobody", "--regid=" + self.group,
                 "--clear-groups", "--pdeathsig=KILL",
                 python, "-I", "-c", RACER,
                 self.home, self.ctl, str(seconds), str(CTL_SIZE)],
                cwd=self.home, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            if self.racer.stdout.readline() == b"ready\n":
                return
            self.racer.kill()
            errors.append(self.racer.communicate()[1])
        raise RuntimeError("the racer did not start: %r" % errors)

    def racer_alive(self):
        return self.racer is not None and self.racer.poll() is None

    def aim(self, name):
        os.pwrite(self.ctl_fd, name.encode().ljust(CTL_SIZE, b"\0"), 0)

    def plant(self, name, target):
        """A link owned by the account, as if it had made it."""
        link = os.path.join(self.home, name)
        os.symlink(os.path.join(self.base, target), link)
        os.lchown(link, self.uid, self.gid)

    def place(self, where, name, whose):
        """Puts a link to "etc" at `name` in `where`: a link of the
        account's, or root's own link hard-linked there. The snapshot of
        what must stay is taken again, so that a link in "pub" is part of
        it."""
        if whose == "account":
            assert where == "home"
            self.plant(name, "etc")
        else:
            os.link(os.path.join(self.base, "etc.lnk"),
                    os.path.join(self.base, where, name),
                    follow_symlinks=False)
        self.expected = self.snapshot()

    def unplace(self, where, name):
        if where != "home":
            os.unlink(os.path.join(self.base, where, name))
            self.expected = self.snapshot()

    def clear_home(self):
        # The racer may still be swapping the last run's names, turning a
        # link into a directory under our feet, so each name is retried.
        for e in os.scandir(self.home):
            for _ in range(100):
                try:
                    os.unlink(e.path)
                except IsADirectoryError:
                    try:
                        shutil.rmtree(e.path)
                    except OSError:
                        continue
                except FileNotFoundError:
                    pass
                break

    def close(self):
        if self.racer is not None:
            if self.racer.poll() is None:
                self.racer.kill()
            self.racer.communicate()
        os.close(self.ctl_fd)
        harness.unmount(self.base)
        os.rmdir(self.base)


def run_tool(arena, path, slow, who):
    """Runs the tool as the harness.Caller who on a path relative to the
    arena, from the arena: the walk's trust starts as root's there, as it
    would at "/", so that what refuses a link is the rule itself and not the
    world-writable directory that holds the arena."""
    cmd = harness.command(["fs.ensureDirWritable", "-path", path,
                           "-username", "nobody"], public=bool(who.prefix))
    if slow:
        cmd = SLOW + cmd
    p = subprocess.run(who.prefix + cmd, cwd=arena.base,
                       stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=30)
    return harness.Result(p.stdout, p.stderr, p.returncode)


def race(arena, label, runs, slow, who=harness.ROOT):
    """Runs one kind of attack `runs` times, the tool run by who. Returns
    the runs' results and, for each run that left anything of root's
    changed, (run, change)."""
    planted = PLANTED.get(label)
    if planted is not None:
        where, name, tail, whose = planted
        arena.place(where, name, whose)
    results, lost = [], []
    for i in range(runs):
        if planted is not None:
            path = os.path.join(where, tail)
        else:
            prefix, target, tail = RACES[label]
            name = "%s%d" % (prefix, i)
            arena.plant(name + ".lnk", target)
            arena.aim(name)
            path = os.path.join("home", tail % name)
        try:
            results.append(run_tool(arena, path, slow, who))
        finally:
            arena.aim("")
        change = arena.check()
        if change is not None:
            lost.append((i, change))
    arena.clear_home()
    if planted is not None:
        arena.unplace(where, name)
    return results, lost


CAPABLE_MISSING = missing_setup() or harness.capable_missing()


@unittest.skipIf(missing_setup(), missing_setup())
class RaceTest(unittest.TestCase):
    def setUp(self):
        self.arena = Arena()
        self.addCleanup(self.arena.close)

    def check_shapes(self, runs, planted_runs, slow, who=harness.ROOT):
        # The racer is killed at cleanup; its own limit only matters when
        # this process dies without cleaning up.
        self.arena.start_racer(600)
        for label in LABELS:
            planted = label in PLANTED
            n = planted_runs if planted else runs
            with self.subTest(label=label):
                results, lost = race(self.arena, label, n, slow, who)
                self.assertTrue(self.arena.racer_alive(), "the racer ended")
                self.assertFalse(
                    lost, "%d of %d runs changed what is root's; run %d: %s"
                    % ((len(lost), n) + lost[0] if lost else (0, n, 0, "")))
                # Losing a race may fail the command, with any error; it
                # never crashes nor prints to standard output.
                for r in results:
                    self.assertEqual(r.out, b"", r)
                    self.assertIn(r.rc, (0, 2), r)
                if planted:
                    self.check_refusals(label, results)

    def check_refusals(self, label, results):
        where, name, tail, _ = PLANTED[label]
        path = os.path.join(where, tail).encode()
        link = os.path.join(where, name).encode()
        if tail == name:
            text = b"panic: chown %s: permission denied" % path
        else:
            text = (b"panic: can't create dir %s: mkdir %s: "
                    b"permission denied" % (path, link))
        for r in results:
            self.assertEqual((r.rc, r.err.split(b"\n")[0]), (2, text), r)

    def test_races(self):
        self.check_shapes(RUNS, PLANTED_RUNS, slow=False)

    @needs_strace
    def test_races_with_every_call_slowed(self):
        self.check_shapes(SLOW_RUNS, SLOW_PLANTED_RUNS, slow=True)

    @unittest.skipIf(CAPABLE_MISSING, CAPABLE_MISSING)
    def test_races_run_by_a_capable_account(self):
        self.check_shapes(RUNS, PLANTED_RUNS, slow=False,
                          who=harness.capable())

    @unittest.skipIf(CAPABLE_MISSING, CAPABLE_MISSING)
    @needs_strace
    def test_races_run_by_a_capable_account_with_every_call_slowed(self):
        self.check_shapes(SLOW_RUNS, SLOW_PLANTED_RUNS, slow=True,
                          who=harness.capable())


def measure(runs, slow_runs):
    """Prints, per caller and kind of attack, the runs in which the racer got
    something of root's, plain and with every call slowed."""
    why = missing_setup()
    if why:
        sys.exit(why)
    callers = [harness.ROOT]
    if CAPABLE_MISSING:
        print("not run by a capable account: " + CAPABLE_MISSING)
    else:
        callers.append(harness.capable())
    width = max(len(label) for label in LABELS)
    for who in callers:
        print("run by %s" % who.label)
        print("%-*s %12s %12s" % (width, "attack", "plain", "slowed"))
        for label in LABELS:
            counts = []
            for n, slow in [(runs, False), (slow_runs, True)]:
                planted = label in PLANTED
                n = max(1, n // 10) if planted else n
                arena = Arena()
                try:
                    arena.start_racer(600)
                    _, lost = race(arena, label, n, slow, who)
                finally:
                    arena.close()
                counts.append("%d/%d" % (len(lost), n))
            print("%-*s %12s %12s" % (width, label, counts[0], counts[1]),
                  flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--measure"]:
        if not harness.BIN or not os.access(harness.BIN, os.X_OK):
            sys.exit("usage: %s PATH/TO/fshelper --measure [RUNS [SLOW_RUNS]]"
                     % sys.argv[0])
        args = [int(a) for a in sys.argv[2:4]]
        measure(*(args + [RUNS, SLOW_RUNS][len(args):]))
    else:
        harness.main()
