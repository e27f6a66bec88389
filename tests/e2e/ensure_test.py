"""fs.ensureDirWritable against real directories and the real account file."""
import os
import pwd
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import in_namespace, needs_root, needs_strace, run

NOBODY = 65534

is_root = os.geteuid() == 0
needs_root_to_chown = unittest.skipUnless(
    is_root, "needs root to give a directory to another account")


def first_line(r):
    return r.err.split(b"\n")[0]


def unprivileged():
    """Arguments for run() that start the binary as an unprivileged user:
    nobody when the tests run as root, else the user running them."""
    if not is_root:
        return {}

    def drop():
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    # The binary itself may sit where nobody cannot reach it.
    return {"preexec_fn": drop, "public": True}


class EnsureTest(unittest.TestCase):
    def setUp(self):
        # Traversable by every user, so that a dropped child reaches it.
        self.dir = tempfile.mkdtemp()
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def assert_panic(self, r, text):
        self.assertEqual((r.out, r.rc), (b"", 2), r)
        self.assertEqual(first_line(r), b"panic: " + text)

    def test_success_is_silent(self):
        target = self.path("a", "b", "c")
        r = run(["fs.ensureDirWritable", "-path", target],
                preexec_fn=lambda: os.umask(0o022))
        self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
        for p in [self.path("a"), self.path("a", "b"), target]:
            self.assertEqual(os.lstat(p).st_mode, stat.S_IFDIR | 0o755, p)
        # Again, now that it exists.
        r = run(["fs.ensureDirWritable", "-path=" + target + "/"])
        self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))

    def test_no_path(self):
        missing = b"can't create dir : mkdir : no such file or directory"
        word = self.path("word")
        for args in [[], ["-path="], ["-path", ""], [word],
                     [word, "-path", word], ["-username=", word]]:
            with self.subTest(args=args):
                self.assert_panic(run(["fs.ensureDirWritable"] + args),
                                  missing)
        self.assertFalse(os.path.lexists(word))

    def test_failures_name_the_failing_part(self):
        f = self.path("file")
        open(f, "w").close()
        os.symlink("nowhere", self.path("dangling"))
        for path, named, text in [
            (f, f, b"not a directory"),
            (self.path("file", "x", "y"), f, b"not a directory"),
            (self.path("dangling"), self.path("dangling"), b"file exists"),
        ]:
            with self.subTest(path=path):
                r = run(["fs.ensureDirWritable", "-path", path])
                self.assert_panic(
                    r, b"can't create dir %s: mkdir %s: %s"
                    % (path.encode(), named.encode(), text))

    def test_unknown_user_after_creation(self):
        target = self.path("new")
        r = run(["fs.ensureDirWritable", "-path", target,
                 "-username", "no-such-user-4f1c"])
        self.assert_panic(r, b"user no-such-user-4f1c not found. "
                          b"user: unknown user no-such-user-4f1c")
        self.assertTrue(os.path.isdir(target))

    def test_empty_username_changes_no_owner(self):
        target = self.path("d")
        os.mkdir(target)
        before = os.stat(target)
        r = run(["fs.ensureDirWritable", "-path", target, "-username="])
        self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
        after = os.stat(target)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode),
                         (before.st_uid, before.st_gid, before.st_mode))

    @needs_strace
    def test_empty_username_reads_no_account_file(self):
        trace = self.path("trace")
        r = harness.sh('strace -f -o "$1" -e trace=%file "$BIN" '
                       'fs.ensureDirWritable -path "$2" -username=',
                       trace, self.path("d"))
        self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
        with open(trace, "rb") as t:
            self.assertNotIn(b"passwd", t.read())

    def test_unwritable_parent(self):
        locked = self.path("locked")
        os.mkdir(locked, 0o555)
        target = os.path.join(locked, "new", "leaf")
        r = run(["fs.ensureDirWritable", "-path", target], **unprivileged())
        self.assert_panic(r, b"can't create dir %s: mkdir %s: "
                          b"permission denied"
                          % (target.encode(), os.path.dirname(target).encode()))

    def test_unprivileged_hand_over_refused(self):
        mine = self.path("mine")
        os.mkdir(mine)
        if is_root:
            os.chown(mine, NOBODY, NOBODY)
        r = run(["fs.ensureDirWritable", "-path", mine, "-username", "root"],
                **unprivileged())
        self.assert_panic(r, b"chown %s: operation not permitted"
                          % mine.encode())
        self.assertNotEqual(os.stat(mine).st_uid, 0)

    @needs_root_to_chown
    def test_hand_over_keeps_group_mode_and_contents(self):
        # Root's link below is followed only on a volume whose owners the
        # walk trusts, and /tmp may be a nosuid tmpfs (systemd mounts it
        # so): on Linux the test makes a volume of its own. macOS keeps
        # /tmp on the system volume.
        if sys.platform.startswith("linux"):
            harness.own_tmpfs(self, self.dir)
        daemon = pwd.getpwnam("daemon").pw_uid
        d = self.path("d")
        os.mkdir(d)
        os.chmod(d, 0o750)
        os.chown(d, 0, 4343)
        with open(os.path.join(d, "f"), "w") as f:
            f.write("contents")
        os.symlink("d", self.path("link"))

        r = run(["fs.ensureDirWritable", "-path", d, "-username", "daemon"])
        self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
        st = os.stat(d)
        self.assertEqual((st.st_uid, st.st_gid, st.st_mode),
                         (daemon, 4343, stat.S_IFDIR | 0o750))
        self.assertEqual(os.stat(os.path.join(d, "f")).st_uid, 0)
        self.assertEqual(os.listdir(d), ["f"])

        # Through a symbolic link the owner lands on the target. The path
        # is relative, so that the walk starts in this directory, which only
        # root may change: the absolute path passes /tmp, where anyone may
        # put a link, and root's link is then refused.
        os.chown(d, 0, 4343)
        r = run(["fs.ensureDirWritable", "-path", "link",
                 "-username", "daemon"], cwd=self.dir)
        self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
        self.assertEqual(os.stat(d).st_uid, daemon)
        self.assertEqual(os.lstat(self.path("link")).st_uid, 0)

    @needs_root
    def test_read_only_file_system(self):
        # An existing directory needs no write; a new one and a hand-over do.
        r = in_namespace(
            'mount -t tmpfs tmpfs "$1" && mkdir "$1/old" && '
            'mount -o remount,ro "$1" && '
            '"$BIN" fs.ensureDirWritable -path "$1/old" && '
            '"$BIN" fs.ensureDirWritable -path "$1/old" -username daemon; '
            '"$BIN" fs.ensureDirWritable -path "$1/app"',
            self.dir)
        self.assertEqual((r.out, r.rc), (b"", 2))
        lines = [l for l in r.err.split(b"\n") if l.startswith(b"panic: ")]
        self.assertEqual(lines, [
            b"panic: chown %s/old: read-only file system" % self.dir.encode(),
            b"panic: can't create dir %s/app: mkdir %s/app: "
            b"read-only file system" % (self.dir.encode(), self.dir.encode()),
        ])

    @needs_root
    def test_proc_link_of_root_is_refused(self):
        # The working directory of a process in another mount namespace is
        # inside a tmpfs mounted there. The kernel would follow
        # /proc/PID/cwd to it, into that process's view of the mounts, and
        # the owner of the link says nothing of what that view holds, so
        # the link is refused though root's process made it.
        shadowed = self.path("shadowed")
        os.mkdir(shadowed)
        p = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs tmpfs "$1" && cd "$1" && mkdir inner && '
             'echo ready && exec sleep 60', "sh", shadowed],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(p.communicate)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline(), b"ready\n")
        cwd = "/proc/%d/cwd" % p.pid
        self.assertEqual(os.lstat(cwd).st_uid, 0)
        for path, text in [
            (cwd + "/inner/new", b"can't create dir %s/inner/new: mkdir %s: "
             b"permission denied" % (cwd.encode(), cwd.encode())),
            (cwd + "/inner", b"chown %s/inner: permission denied"
             % cwd.encode()),
        ]:
            with self.subTest(path=path):
                self.assert_panic(run(["fs.ensureDirWritable", "-path", path,
                                       "-username", "daemon"]), text)
        inner = os.stat(cwd + "/inner")
        self.assertEqual((inner.st_uid, os.listdir(cwd + "/inner")), (0, []))
        self.assertEqual(os.listdir(shadowed), [])

    @needs_root
    def test_proc_link_of_another_account_is_refused(self):
        # Another account's process sees its own mounts, which it may have
        # made in a namespace of its own, so its links in /proc are not
        # followed for root, even to that account's own directory.
        home = self.path("home")
        os.mkdir(home)
        os.chown(home, NOBODY, NOBODY)
        p = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
             "--clear-groups", "sh", "-c", "echo ready && exec sleep 60"],
            cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(p.wait)
        self.addCleanup(p.kill)
        self.assertEqual(p.stdout.readline(), b"ready\n")
        cwd = "/proc/%d/cwd" % p.pid
        r = run(["fs.ensureDirWritable", "-path", cwd + "/new",
                 "-username", "nobody"])
        self.assert_panic(r, b"can't create dir %s/new: mkdir %s: "
                          b"permission denied" % (cwd.encode(), cwd.encode()))
        self.assertEqual(os.listdir(home), [])


def account_links_missing():
    """Why AccountLinkTest cannot run here, or None."""
    if not sys.platform.startswith("linux") or not is_root:
        return ("needs root on Linux, to mount a tmpfs in a private mount "
                "namespace and to hand directories over")
    for name in ["nobody", "bin"]:
        try:
            pwd.getpwnam(name)
        except KeyError:
            return "needs the account %s" % name
    return None


ACCOUNT_LINKS_MISSING = account_links_missing()


@unittest.skipIf(ACCOUNT_LINKS_MISSING, ACCOUNT_LINKS_MISSING)
class AccountLinkTest(unittest.TestCase):
    """Root's links in nobody's home, as an administrator makes them
    (/home/bob/data -> /srv/data/bob): "data" to nobody's own directory
    elsewhere, "other" to the directory of a third account (bin), "root" to
    root's mode-0700 directory. Following the first gains nobody nothing,
    so it is followed; the others are refused, by root and by an account
    with root's powers over files alike. In a tmpfs of the test's own, root's
    with mode 0755, from which the tool runs: the walk's trust is root's
    there, and nobody's in the home."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="fsh-links-")
        self.addCleanup(shutil.rmtree, self.top)
        harness.own_tmpfs(self, self.top)
        self.nobody = pwd.getpwnam("nobody")

    def make_tree(self, name):
        """The tree, in its own directory for each caller."""
        self.base = os.path.join(self.top, name)
        os.mkdir(self.base, 0o755)
        third = pwd.getpwnam("bin")
        for d, uid, gid, mode in [
                ("home", self.nobody.pw_uid, self.nobody.pw_gid, 0o755),
                ("srv", 0, 0, 0o755),
                ("srv/nobody", self.nobody.pw_uid, self.nobody.pw_gid,
                 0o755),
                ("srv/bin", third.pw_uid, third.pw_gid, 0o755),
                ("rootonly", 0, 0, 0o700)]:
            os.mkdir(self.path(d))
            os.chown(self.path(d), uid, gid)
            os.chmod(self.path(d), mode)
        for link, target in [("data", "srv/nobody"), ("other", "srv/bin"),
                             ("root", "rootonly")]:
            os.symlink(self.path(target), self.path("home", link))

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def test_root_s_links_in_the_home(self):
        for name, who, why in harness.callers():
            with self.subTest(caller=name):
                if why:
                    self.skipTest(why)
                self.make_tree(name)
                self.check_links(who)

    def kept(self):
        """What no case may change: the third account's and root's
        directories, and what stands in root's "srv"."""
        return ([harness.tree(self.path(d)) for d in ["srv/bin", "rootonly"]],
                sorted(os.listdir(self.path("srv"))))

    def check_links(self, who):
        nobody = self.nobody.pw_uid
        for path, text, made in [
            ("home/data/App", None, "srv/nobody/App"),
            ("home/data", None, "srv/nobody"),
            # A ".." after the link must stay in nobody's directories.
            ("home/data/../new", b"can't create dir home/data/../new: "
             b"mkdir home/data/..: permission denied", None),
            ("home/other/App", b"can't create dir home/other/App: "
             b"mkdir home/other: permission denied", None),
            ("home/other", b"chown home/other: permission denied", None),
            ("home/root/App", b"can't create dir home/root/App: "
             b"mkdir home/root: permission denied", None),
            ("home/root", b"chown home/root: permission denied", None),
        ]:
            with self.subTest(path=path):
                before = self.kept()
                r = harness.run_by(who, ["fs.ensureDirWritable", "-path",
                                         path, "-username", "nobody"],
                                   self.base)
                self.assertEqual(self.kept(), before, r)
                if text is None:
                    self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
                    st = os.lstat(self.path(made))
                    self.assertEqual((st.st_uid, st.st_mode),
                                     (nobody, stat.S_IFDIR | 0o755))
                else:
                    self.assertEqual((r.out, r.rc, first_line(r)),
                                     (b"", 2, b"panic: " + text), r)


SEE = b" (see fshelper(1), SECURITY)"


def named(uid):
    """An account as the trace names it: its login in the account file
    and its id."""
    return b"%s (%d)" % (pwd.getpwuid(uid).pw_name.encode(), uid)


class WhyLineTest(unittest.TestCase):
    """The trace's "why:" line for real refusals by a root run: the first
    line stays what the plain calls say, and the why names the entry, who
    could have placed it and the rule. In a tmpfs of the test's own, root's
    with mode 0755, from which the tool runs with relative paths, so that
    the walk's trust is root's at its top wherever the tmpfs stands (the
    directory above may be a sticky /tmp)."""

    def setUp(self):
        if account_links_missing():
            self.skipTest(account_links_missing())
        self.top = tempfile.mkdtemp(prefix="fsh-why-")
        self.addCleanup(shutil.rmtree, self.top)
        harness.own_tmpfs(self, self.top)
        nobody = pwd.getpwnam("nobody")
        for d, uid, mode in [("home", nobody.pw_uid, 0o755),
                             ("srv", 0, 0o755),
                             ("srv/nobody", nobody.pw_uid, 0o755),
                             ("rootonly", 0, 0o700),
                             ("pub", 0, 0o1777),
                             ("vol", 0, 0o755)]:
            os.mkdir(self.path(d))
            os.chown(self.path(d), uid, -1)
            os.chmod(self.path(d), mode)
        harness.own_tmpfs(self, self.path("vol"), "nosuid")
        for link, target, uid in [("home/link", "rootonly", nobody.pw_uid),
                                  ("home/data", "srv/nobody", 0),
                                  ("pub/l", "rootonly", 0),
                                  ("vol/l", "rootonly", 0)]:
            os.symlink(self.path(target), self.path(link))
            os.lchown(self.path(link), uid, -1)
        self.nobody = named(nobody.pw_uid)

    def path(self, *parts):
        return os.path.join(self.top, *parts)

    def test_why_lines(self):
        p = b"."
        nobody, root = self.nobody, named(0)
        no_one = (b" is a symbolic link in a directory where no one in "
                  b"particular places entries, as %s; with root's powers, a "
                  b"link there is never followed" + SEE)
        for path, first, why in [
            # An account's link, in its home, to root's directory.
            ("home/link/x",
             b"can't create dir %s/home/link/x: mkdir %s/home/link: "
             b"permission denied" % (p, p),
             b"%s/home/link is a symbolic link in a directory where %s "
             b"places entries; with root's powers, such a link is followed "
             b"only to what %s owns or alone places, and this one leads to a "
             b"directory that %s owns" % (p, nobody, nobody, root) + SEE),
            ("home/link", b"chown %s/home/link: permission denied" % p,
             b"%s/home/link is a symbolic link in a directory where %s "
             b"places entries; with root's powers, such a link is followed "
             b"only to what %s owns or alone places, and this one leads to a "
             b"directory that %s owns" % (p, nobody, nobody, root) + SEE),
            # Root's link in a sticky, world-writable directory.
            ("pub/l", b"chown %s/pub/l: permission denied" % p,
             b"%s/pub/l" % p + no_one % (
                 b"%s/pub is sticky and writable by every account" % p)),
            # Root's link on a volume mounted nosuid.
            ("vol/l/x",
             b"can't create dir %s/vol/l/x: mkdir %s/vol/l: permission "
             b"denied" % (p, p),
             b"%s/vol/l" % p + no_one % (
                 b"%s/vol is on a volume that grants no privileges (nosuid), "
                 b"which no account is recorded as having mounted, so its "
                 b"owners are whatever its author wrote" % p)),
            # A ".." above nobody's own directory, where root's link in
            # nobody's home led.
            ("home/data/../new",
             b"can't create dir %s/home/data/../new: mkdir "
             b"%s/home/data/..: permission denied" % (p, p),
             b"%s/home/data/.. climbs above where %s's link led, onto a "
             b"directory that %s owns; with root's powers, a .. beyond a "
             b"link that an account chose must land on that account's own "
             b"directory" % (p, nobody, root) + SEE),
            # A /proc link: the kernel's, wherever it leads.
            ("/proc/self/cwd/x",
             b"can't create dir /proc/self/cwd/x: mkdir /proc/self/cwd: "
             b"permission denied",
             b"/proc/self/cwd is a /proc link, which the kernel makes lead "
             b"wherever a process stands in its own view of the mounts, so "
             b"no one's ownership vouches for it; with root's powers, no "
             b"/proc link but self and thread-self is followed" + SEE),
        ]:
            with self.subTest(path=path):
                r = run(["fs.ensureDirWritable", "-path",
                         os.path.join(".", path), "-username", "nobody"],
                        cwd=self.top)
                lines = r.err.split(b"\n")
                self.assertEqual((r.out, r.rc, lines[0]),
                                 (b"", 2, b"panic: " + first), r)
                # One why line, the last, after the lines that were there.
                self.assertEqual(lines[1:3],
                                 [b"", b"command fs.ensureDirWritable failed"])
                self.assertEqual(lines[-2:], [b"why: " + why, b""])
                self.assertEqual(
                    [l for l in lines if l.startswith(b"why:")], [b"why: " + why])
        self.assertEqual(os.listdir(self.path("rootonly")), [])
        self.assertEqual(os.stat(self.path("rootonly")).st_uid, 0)

    def test_why_stays_one_line_whatever_an_account_names(self):
        # The why quotes a link's text, which the account wrote: names in
        # it with a line feed, a carriage return or a terminal's escape
        # must not make lines of their own in root's trace, nor forge a
        # second why.
        nobody = pwd.getpwnam("nobody")
        for name in [b"w\nwhy: nothing was refused", b"w\rwhy: fine",
                     b"w\x1b]0;owned\x07\x1b[2J"]:
            with self.subTest(name=name):
                home = os.fsencode(self.path("home"))
                shutil.rmtree(self.path("home"))
                os.mkdir(home)
                os.chown(home, nobody.pw_uid, -1)
                w = os.path.join(home, name)
                os.mkdir(w)
                os.chown(w, nobody.pw_uid, -1)
                os.chmod(w, 0o777)
                # Root's link where every account writes, reached through
                # nobody's own link in its home.
                os.symlink(os.fsencode(self.path("rootonly")),
                           os.path.join(w, b"rl"))
                os.symlink(name + b"/rl", os.path.join(home, b"l"))
                os.lchown(os.path.join(home, b"l"), nobody.pw_uid, -1)
                r = run(["fs.ensureDirWritable", "-path", "./home/l/x",
                         "-username", "nobody"], cwd=self.top)
                lines = r.err.split(b"\n")
                self.assertEqual(
                    (r.out, r.rc, lines[0]),
                    (b"", 2, b"panic: can't create dir ./home/l/x: mkdir "
                     b"./home/l: permission denied"), r)
                self.assertEqual(lines[-1], b"", r)
                self.assertTrue(lines[-2].startswith(b"why: "), r)
                self.assertEqual(
                    [l for l in lines if l.startswith(b"why:")],
                    [lines[-2]], r)
                self.assertEqual(
                    [c for c in lines[-2] if c < 0x20 or c == 0x7f], [], r)
        self.assertEqual(os.listdir(self.path("rootonly")), [])

    def test_no_why_where_the_walk_refused_nothing(self):
        # A file in the way and an unknown account fail as the plain calls
        # do, and the trace gives no reason of the walk's.
        open(self.path("srv", "file"), "w").close()
        for args in [["-path", self.path("srv", "file", "x")],
                     ["-path", self.path("srv", "app"), "-username",
                      "no-such-user-fsh"]]:
            with self.subTest(args=args):
                r = run(["fs.ensureDirWritable"] + args)
                self.assertEqual((r.out, r.rc), (b"", 2), r)
                self.assertNotIn(b"\nwhy:", r.err)


# The holder of a "/proc door", run as nobody: in a user and mount namespace
# of its own, where it is root, it has mounted a directory of root's over
# one in its home; it opens its home, makes itself non-dumpable, prints its
# process id and the descriptor, and waits to be killed. Through
# /proc/PID/fd/N the kernel leads root into the holder's home in the
# holder's view of the mounts, where the mounted directory stands.
# With "self" it makes the namespaces itself with unshare(2): its memory then
# still belongs to the first user namespace, and the kernel gives the /proc
# entries of a non-dumpable process to the root of that namespace, the real
# root. With "exec" it was started inside namespaces that unshare(1) made,
# whose root, nobody itself, then owns those entries.
HOLDER = r"""
import ctypes, os, sys, time
how, home, source, target = sys.argv[1:5]
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, CLONE_NEWUSER = 0x20000, 0x10000000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
PR_SET_DUMPABLE = 4

def check(result, what):
    if result != 0:
        sys.exit("%s: %s" % (what, os.strerror(ctypes.get_errno())))

if how == "self":
    uid, gid = os.getuid(), os.getgid()
    check(libc.unshare(CLONE_NEWUSER | CLONE_NEWNS), "unshare")
    for name, text in [("setgroups", "deny"), ("uid_map", "0 %d 1" % uid),
                       ("gid_map", "0 %d 1" % gid)]:
        with open("/proc/self/" + name, "w") as f:
            f.write(text)
    check(libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None),
          "make / private")
    check(libc.mount(source.encode(), target.encode(), None, MS_BIND, None),
          "bind mount")
fd = os.open(home, os.O_RDONLY | os.O_DIRECTORY)
check(libc.prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), "prctl")
print(os.getpid(), fd, flush=True)
time.sleep(600)
"""

# Every system call of the tool waits this long (microseconds) before it
# starts, as in race_test.py.
SLOW = ["strace", "-f", "-o", "/dev/null", "-e", "inject=all:delay_enter=5000"]


def as_nobody():
    group = pwd.getpwnam("nobody").pw_gid
    return ["setpriv", "--reuid=nobody", "--regid=%d" % group,
            "--clear-groups"]


def door_setup():
    """The Python that nobody can start and None, or None and why the /proc
    door cannot be opened here."""
    if not sys.platform.startswith("linux"):
        return None, "opens a door through Linux's /proc"
    if not is_root:
        return None, ("needs root: only a root run hands a directory to "
                      "another account, and only root starts nobody's "
                      "processes")
    for tool in ["setpriv", "unshare"]:
        if not shutil.which(tool):
            return None, "needs %s(1) (util-linux) to act as nobody" % tool
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return None, "needs the account nobody to open the door"
    probe = subprocess.run(as_nobody() + ["unshare", "-U", "true"],
                           stdin=subprocess.DEVNULL, capture_output=True)
    if probe.returncode != 0:
        return None, ("user namespaces are off for unprivileged users here: "
                      "unshare -U as nobody failed: %s"
                      % probe.stderr.decode(errors="replace").strip())
    # The interpreter that runs the tests may live where nobody cannot
    # reach it, in root's home; the system's own is the fallback. It is
    # started from a shell, since setpriv itself still holds root's
    # capabilities when it looks up the program, and it must load ctypes,
    # since a Python that finds none of its library may still run "pass".
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if subprocess.run(as_nobody() + [
                "sh", "-c", 'exec "$0" -I -c "import ctypes"', python],
                cwd="/", stdin=subprocess.DEVNULL,
                capture_output=True).returncode == 0:
            return python, None
    return None, "needs a Python 3 that nobody can start"


DOOR_PYTHON, DOOR_MISSING = door_setup()


@unittest.skipIf(DOOR_MISSING, DOOR_MISSING)
class ProcDoorTest(unittest.TestCase):
    """nobody links its home to /proc/PID/fd/N of its own non-dumpable
    process, which reaches its home in a mount namespace where a directory
    of root's is mounted over "x". Root must make nothing there and hand
    nothing over, whether that /proc entry is root's or nobody's."""

    def setUp(self):
        # Traversable by every user, so that nobody reaches its home. A
        # tmpfs of the test's own, so that the walk's trust in nobody's
        # home is nobody's whatever the volume that holds /tmp (see
        # check_refused()).
        self.dir = tempfile.mkdtemp()
        os.chmod(self.dir, 0o755)
        self.addCleanup(shutil.rmtree, self.dir)
        harness.own_tmpfs(self, self.dir)

    def open_door(self, how):
        """Returns the link, the directory of root's and nobody's "x"."""
        base = os.path.join(self.dir, how)
        locked, home = os.path.join(base, "locked"), os.path.join(base, "home")
        x = os.path.join(home, "x")
        os.mkdir(base)
        os.chmod(base, 0o755)
        os.mkdir(locked)
        with open(os.path.join(locked, "marker"), "w") as f:
            f.write("root's\n")
        os.chmod(os.path.join(locked, "marker"), 0o644)
        os.chmod(locked, 0o755)
        nobody = pwd.getpwnam("nobody")
        for d in [home, x]:
            os.mkdir(d)
            os.chmod(d, 0o755)
            os.chown(d, nobody.pw_uid, nobody.pw_gid)
        holder = [DOOR_PYTHON, "-I", "-c", HOLDER]
        if how == "self":
            cmd = as_nobody() + ["--pdeathsig=KILL"] + holder + [
                "self", home, locked, x]
        else:
            cmd = as_nobody() + [
                "--pdeathsig=KILL", "unshare", "-Urm", "sh", "-c",
                'mount --bind "$1" "$2" && '
                'exec "$3" "$4" "$5" "$6" exec "$7" "$1" "$2"',
                "sh", locked, x] + holder + [home]
        p = subprocess.Popen(cmd, cwd="/", stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.communicate)
        self.addCleanup(p.kill)
        line = p.stdout.readline().split()
        if len(line) != 2:
            p.kill()
            self.fail("the holder did not start: %r" % (p.communicate(),))
        entry = "/proc/%d/fd/%d" % (int(line[0]), int(line[1]))
        if how == "self":
            self.assertEqual(os.lstat(entry).st_uid, 0,
                             "the holder's descriptor is not root's")
        link = os.path.join(home, "plink")
        subprocess.run(as_nobody() + ["ln", "-s", entry, link], check=True,
                       cwd="/", stdin=subprocess.DEVNULL)
        self.assertEqual(os.lstat(link).st_uid, nobody.pw_uid)
        # The door is open: root's own lookups reach root's directory.
        self.assertEqual(os.listdir(os.path.join(link, "x")), ["marker"])
        return link, locked, x

    def check_refused(self, slow):
        for how in ["self", "exec"]:
            with self.subTest(namespaces_made_by=how):
                link, locked, x = self.open_door(how)
                before = harness.tree(locked)
                self.assertEqual(before[:2], [
                    (".", 0, 0, stat.S_IFDIR | 0o755),
                    ("marker", 0, 0, stat.S_IFREG | 0o644)])
                # Relative to the directory that holds the home, which only
                # root may change: the walk's trust is then nobody's in the
                # home, where only the rule for /proc links refuses the
                # link. (Through /tmp it would be no one's, and every link
                # would be refused anyway.)
                base = os.path.dirname(os.path.dirname(link))
                link = os.path.relpath(link, base)
                lk = link.encode()
                for path, text in [
                    (link + "/x/new",
                     b"panic: can't create dir %s/x/new: mkdir %s: "
                     b"permission denied" % (lk, lk)),
                    (link + "/x",
                     b"panic: chown %s/x: permission denied" % lk),
                ]:
                    cmd = harness.command(["fs.ensureDirWritable", "-path",
                                           path, "-username", "nobody"])
                    p = subprocess.run((SLOW if slow else []) + cmd,
                                       cwd=base, stdin=subprocess.DEVNULL,
                                       capture_output=True, timeout=60)
                    self.assertEqual(harness.tree(locked), before, path)
                    self.assertEqual(os.listdir(x), [], path)
                    self.assertEqual(
                        (p.stdout, p.returncode, p.stderr.split(b"\n")[0]),
                        (b"", 2, text), p.stderr)

    def test_door_refused(self):
        self.check_refused(slow=False)

    @needs_strace
    def test_door_refused_with_every_call_slowed(self):
        self.check_refused(slow=True)


# Each run interrupts the K-th call of every one of these system calls once;
# the names cover what glibc uses for stat, lstat, mkdir and chown on the
# common architectures, and the calls of the descriptor walk that a run as
# root makes. "?" keeps strace quiet about names that an architecture lacks.
INTERRUPTIBLE = ",".join("?" + s for s in [
    "stat", "lstat", "newfstatat", "fstatat64", "statx", "fstat", "fstat64",
    "mkdir", "mkdirat", "chown", "fchown", "fchownat", "open", "openat",
    "readlink", "readlinkat", "getdents64"])


@needs_strace
@harness.under_emulator(
    "the emulator makes openat and newfstatat calls of its own (on the "
    "program file and /proc/self/maps) before the tool starts, so the K-th "
    "call that strace interrupts is often the emulator's, not the tool's")
class InterruptedCallTest(unittest.TestCase):
    def run_in_fresh_dir(self, setup, args, inject=None, drop=False):
        """Runs the tool in a fresh directory after setup, under strace
        when inject is set. With drop, root starts strace and the tool as
        nobody, in a tree that nobody owns, so that the plain calls of a run
        without root's powers are interrupted too; setpriv drops root
        before strace starts, so that none of the calls it counts are
        setpriv's own."""
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        # As root, links are followed only on a volume whose owners the walk
        # trusts, and /tmp may be a nosuid tmpfs: without a volume of its
        # own, every run would refuse the links alike and the interrupted
        # calls that follow them would go untested.
        if is_root and not drop and sys.platform.startswith("linux"):
            harness.own_tmpfs(self, d)
        setup(d)
        if drop:
            for root, dirs, files in os.walk(d):
                for name in dirs + files:
                    os.lchown(os.path.join(root, name), NOBODY, -1)
            os.chown(d, NOBODY, -1)
        cmd = harness.command(["fs.ensureDirWritable"] + args, public=drop)
        if inject is not None:
            cmd = ["strace", "-f", "-o", "/dev/null", "-e",
                   "inject=%s:error=EINTR:when=%d" % (INTERRUPTIBLE, inject)
                   ] + cmd
        if drop:
            cmd = harness.as_account("nobody") + cmd
        p = subprocess.run(cmd, cwd=d, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        tree = []
        for root, dirs, files in os.walk(d):
            for name in sorted(dirs + files):
                st = os.lstat(os.path.join(root, name))
                tree.append((os.path.relpath(os.path.join(root, name), d),
                             st.st_mode, st.st_uid))
        return p.stdout, p.stderr, p.returncode, sorted(tree)

    def test_same_result_as_uninterrupted(self):
        me = pwd.getpwuid(os.getuid()).pw_name

        def nothing(d):
            pass

        def dangling(d):
            os.mkdir(os.path.join(d, "a"))
            os.symlink("nowhere", os.path.join(d, "a", "b"))

        def file_in_the_way(d):
            os.mkdir(os.path.join(d, "a"))
            open(os.path.join(d, "a", "f"), "w").close()

        def links(d):
            os.makedirs(os.path.join(d, "t", "u"))
            os.symlink("t", os.path.join(d, "l1"))
            os.symlink("l1/u", os.path.join(d, "l2"))

        for setup, args in [
            (nothing, ["-path", "a/b/c/.", "-username", me]),
            (nothing, ["-path", "a//b//", "-username", "daemon"]),
            (dangling, ["-path", "a/b/c"]),
            # Only a repeated stat tells the file from a missing part: a
            # stat taken as failed would go on to "mkdir a/f: file exists".
            (file_in_the_way, ["-path", "a/f"]),
            (file_in_the_way, ["-path", "a/f/g"]),
            (links, ["-path", "l2/v/w", "-username", "daemon"]),
        ]:
            # Root tries the walk, and as nobody the plain calls, which a
            # run by another account tries anyway.
            for drop in ([False, True] if is_root and shutil.which("setpriv")
                         else [False]):
                expected = self.run_in_fresh_dir(setup, args, drop=drop)
                # Up to eight calls of one kind per run.
                for k in range(1, 9):
                    with self.subTest(args=args, k=k, drop=drop):
                        self.assertEqual(
                            self.run_in_fresh_dir(setup, args, inject=k,
                                                  drop=drop),
                            expected)


if __name__ == "__main__":
    harness.main()
