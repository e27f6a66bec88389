"""Faults injected into the real system calls with strace: interrupted calls,
failing reads of the mount table and failing writes of the result. In every
case standard output holds the whole answer or nothing."""
import json
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import unittest

import harness
from harness import needs_strace

STRACE = shutil.which("strace")


def traced(inject, args, **kw):
    """Runs fshelper under strace with one injection, e.g.
    "statfs:error=EINTR:when=1"; strace's own output is discarded."""
    p = subprocess.run([STRACE, "-f", "-qq", "-o", "/dev/null",
                        "-e", "inject=" + inject]
                       + harness.command(args),
                       stdin=subprocess.DEVNULL, capture_output=True, **kw)
    return p.stdout, p.stderr, p.returncode


def first_line(err):
    return err.split(b"\n")[0]


# Before the tool starts, qemu opens and reads the program file,
# /proc/sys/vm/mmap_min_addr and /proc/self/maps, all in the same process.
own_opens_and_reads = harness.under_emulator(
    "the emulator makes openat and read calls of its own before the tool "
    "starts, so strace's fault hits the emulator, not the tool's reading")


@needs_strace
class FaultTest(unittest.TestCase):
    def test_statfs_interrupted_is_not_repeated(self):
        out, err, rc = traced("statfs:error=EINTR:when=1",
                              ["fs.usage", "-dirPath", "/"])
        self.assertEqual((out, first_line(err), rc),
                         (b"", b"panic: interrupted system call", 2))

    def test_result_write_failures(self):
        for errname, text in [("ENOSPC", b"no space left on device"),
                              ("EPIPE", b"broken pipe"),
                              ("EBADF", b"bad file descriptor"),
                              ("EFBIG", b"file too large"),
                              ("EIO", b"input/output error")]:
            for args in (["fs.usage", "-dirPath", "/"], ["fs.disks"]):
                with self.subTest(errname=errname, command=args[0]):
                    out, err, rc = traced(
                        "write:error=%s:when=1" % errname, args,
                        # With SIGPIPE ignored, EPIPE comes back from write
                        # instead of ending the process.
                        preexec_fn=lambda: signal.signal(signal.SIGPIPE,
                                                         signal.SIG_IGN))
                    self.assertEqual(out, b"")
                    self.assertEqual(first_line(err),
                                     b"panic: write /dev/stdout: " + text)
                    self.assertEqual(rc, 2)

    def test_interrupted_write_completes(self):
        want = harness.run(["fs.usage", "-dirPath", "/proc"]).out
        out, err, rc = traced("write:error=EINTR:when=1",
                              ["fs.usage", "-dirPath", "/proc"])
        self.assertEqual((out, err, rc), (want, b"", 0))

    @own_opens_and_reads
    def test_mount_table_failures(self):
        for inject, text in [
            ("openat:error=EACCES", b"permission denied"),
            ("openat:error=EMFILE", b"too many open files"),
            ("read:error=EIO:when=1", b"input/output error"),
            ("read:error=ENOMEM:when=2", b"cannot allocate memory"),
        ]:
            with self.subTest(inject=inject):
                out, err, rc = traced(inject, ["fs.disks"])
                self.assertEqual((out, first_line(err), rc),
                                 (b"", b"panic: " + text, 2))

    @own_opens_and_reads
    def test_mount_table_open_and_read_interrupted(self):
        for inject in ("openat:error=EINTR:when=1", "read:error=EINTR:when=1",
                       "read:error=EINTR:when=2"):
            with self.subTest(inject=inject):
                out, err, rc = traced(inject, ["fs.disks"])
                self.assertEqual((err, rc), (b"", 0))
                self.assertIsInstance(json.loads(out), list)

    @own_opens_and_reads
    @unittest.skipUnless(os.geteuid() == 0,
                         "needs root to give a directory to another account")
    def test_account_file_open_and_read_interrupted(self):
        # The lookup opens the account file twice: once for the running
        # login (root), once for the name.
        for inject in ("openat:error=EINTR:when=1", "openat:error=EINTR:when=2",
                       "read:error=EINTR:when=1", "read:error=EINTR:when=2"):
            with self.subTest(inject=inject), \
                    tempfile.TemporaryDirectory() as d:
                out, err, rc = traced(inject, ["fs.ensureDirWritable",
                                               "-path", d + "/x",
                                               "-username", "daemon"])
                self.assertEqual((out, err, rc), (b"", b"", 0))
                self.assertEqual(os.stat(d + "/x").st_uid,
                                 pwd.getpwnam("daemon").pw_uid)


@needs_strace
@harness.needs_root
@own_opens_and_reads
class GroupFileReadFailsTest(unittest.TestCase):
    """A root run hands builder a directory through builder's own link in
    builder's 0775 home, which is builder's alone only while its group is
    builder's private group. A group file that cannot be read to its end
    may hold another member further on, so a read that fails after the
    group's line has been seen leaves the home no one's, and the link is
    refused. The machine's account and group files, with builder added,
    are bound over /etc in the test's own mount namespace."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fsh-grp-")
        self.addCleanup(shutil.rmtree, self.base)
        harness.own_tmpfs(self, self.base)
        for name, line in [("passwd", "builder:x:4242:4242::/h:/bin/sh\n"),
                           ("group", "builder:x:4242:\n")]:
            copy = os.path.join(self.base, name)
            with open("/etc/" + name) as f, open(copy, "w") as out:
                out.write(f.read() + line)
            harness.mount("--bind", copy, "/etc/" + name)
            self.addCleanup(harness.unmount, "/etc/" + name)
        home = os.path.join(self.base, "home")
        os.mkdir(home)
        os.chown(home, 4242, 4242)
        os.chmod(home, 0o775)
        os.mkdir(os.path.join(home, "own"))
        os.chown(os.path.join(home, "own"), 4242, 4242)
        os.symlink("own", os.path.join(home, "l"))
        os.lchown(os.path.join(home, "l"), 4242, 4242)

    def run_tool(self, path, inject=None):
        args = harness.command(["fs.ensureDirWritable", "-path", path,
                                "-username", "builder"])
        if inject:
            args = [STRACE, "-f", "-qq", "-o", "/dev/null", "-P",
                    "/etc/group", "-e", "inject=" + inject] + args
        p = subprocess.run(args, cwd=self.base, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
        return p.stdout, p.stderr, p.returncode

    def test_read_that_fails_after_the_line(self):
        out, err, rc = self.run_tool("home/l/new")
        self.assertEqual((out, err, rc), (b"", b"", 0))
        # The first read returns the whole file; the second, which would
        # see its end, fails.
        out, err, rc = self.run_tool("home/l/other", "read:error=EIO:when=2")
        self.assertEqual(
            (out, first_line(err), rc),
            (b"", b"panic: can't create dir home/l/other: mkdir home/l: "
             b"permission denied", 2))
        self.assertFalse(os.path.exists(
            os.path.join(self.base, "home", "own", "other")))


class StdoutTest(unittest.TestCase):
    """Standard output that cannot be written, without strace."""

    def test_full_and_closed(self):
        cases = [(">&-", b"bad file descriptor")]
        if os.path.exists("/dev/full"):
            cases.append((">/dev/full", b"no space left on device"))
        for redirect, text in cases:
            for cmd in ("fs.usage -dirPath /", "fs.disks"):
                with self.subTest(redirect=redirect, cmd=cmd):
                    r = harness.sh('"$BIN" %s %s' % (cmd, redirect))
                    self.assertEqual(first_line(r.err),
                                     b"panic: write /dev/stdout: " + text)
                    self.assertEqual(r.rc, 2)


if __name__ == "__main__":
    harness.main()
