"""Installed copies that lend powers: one with file capabilities (setcap)
and one set-user-ID root. The tool cannot tell who started it, so whoever
may run such a copy must gain nothing by it: run by an ordinary account,
the copy gives up what its file lent it and does exactly what a plain copy
does for that account. Run by root, it does what it does for root."""
import os
import select
import sys
import grp
import pwd
import shutil
import stat
import subprocess
import tempfile
import threading
import time
import unittest

import harness


def missing():
    """Why these tests cannot run here, or None."""
    if not sys.platform.startswith("linux"):
        return "sets file capabilities, which only Linux has"
    if os.geteuid() != 0:
        return "needs root to install set-user-ID and file-capability copies"
    if harness.EMULATOR:
        return ("runs under the emulator %s, which the kernel starts in "
                "place of the copy" % os.path.basename(harness.EMULATOR[0]))
    for tool in ("setcap", "setpriv", "unshare"):
        if not shutil.which(tool):
            return "needs %s(8)" % tool
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return "needs the account nobody to run the copies"
    return None


MISSING = missing()


def first_line(r):
    return r.err.split(b"\n")[0]


@unittest.skipIf(MISSING, MISSING)
class LentPowersTest(unittest.TestCase):
    """In a tmpfs of the test's own, mounted without nosuid so that the
    kernel honours set-user-ID bits and file capabilities there: "bin"
    holds a plain copy, a copy with CAP_CHOWN and CAP_DAC_OVERRIDE in its
    permitted and effective sets, and a set-user-ID root copy; "X" is
    root's mode-0700 directory holding root's directory "victim"."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fsh-setid-")
        self.addCleanup(shutil.rmtree, self.base)
        harness.own_tmpfs(self, self.base)
        self.nobody = harness.caller("nobody")
        os.mkdir(self.path("bin"))
        self.copies = {}
        for name in ("plain", "caps", "suid"):
            p = self.path("bin", name)
            shutil.copyfile(harness.BIN, p)
            os.chmod(p, 0o755)
            self.copies[name] = p
        r = subprocess.run(["setcap", "cap_chown,cap_dac_override+ep",
                            self.copies["caps"]], capture_output=True)
        if r.returncode != 0:
            self.skipTest("setcap refused here: %s"
                          % r.stderr.decode(errors="replace").strip())
        os.chmod(self.copies["suid"], 0o4755)
        self.check_lent()
        os.mkdir(self.path("X"), 0o700)
        os.chmod(self.path("X"), 0o700)
        os.mkdir(self.path("X", "victim"), 0o700)
        with open(self.path("X", "victim", "file"), "w") as f:
            f.write("root's")
        self.before = harness.tree(self.path("X"))

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def check_lent(self):
        """Skips unless the kernel really lends these copies their powers
        here: cat, installed the same ways, shows what it was given."""
        for how, field, lent in [
                (["setcap", "cap_chown,cap_dac_override+ep"], "CapEff",
                 lambda v: int(v, 16) != 0),
                (["chmod", "4755"], "Uid",
                 lambda v: v.split()[1] == "0")]:
            cat = self.path("bin", "cat-" + field)
            shutil.copyfile(shutil.which("cat"), cat)
            os.chmod(cat, 0o755)
            subprocess.run(how + [cat], check=True, capture_output=True)
            p = subprocess.run(self.nobody.prefix + [cat, "/proc/self/status"],
                               cwd="/", stdin=subprocess.DEVNULL,
                               capture_output=True)
            status = dict(line.split(":\t", 1) for line in
                          p.stdout.decode().splitlines() if ":\t" in line)
            if p.returncode != 0 or not lent(status.get(field, "0 0")):
                self.skipTest("the kernel does not lend %s's powers to a "
                              "copy on tmpfs here" % " ".join(how))

    def held_run(self, copy, args, action, install):
        """Runs nobody's run of the copy named copy held before its first
        instruction while the command action runs, as nobody, after
        install() has made the copy what it is to be at the start; tries
        again where held_start missed the moment, and skips if it misses it
        every time."""
        held = os.path.join(os.path.dirname(harness.BIN), "held_start")
        if not os.access(held, os.X_OK):
            self.skipTest("needs held_start beside the tool")
        for attempt in range(5):
            install()
            r = self.run_copy(self.nobody, copy, args,
                              via=[held] + action + ["--"])
            if r.rc != 125:
                return r
        self.skipTest("held_start could not hold the copy before its first "
                      "instruction here")

    def root_acts(self, change):
        """A command for nobody that, while it runs, has this test make
        change() as root, and ends once that is done: it asks through one
        FIFO and waits on another. Call the returned stop() once the run
        is over."""
        ask, done = self.path("ask"), self.path("done")
        for fifo in (ask, done):
            if os.path.exists(fifo):
                os.unlink(fifo)
            os.mkfifo(fifo)
            os.chmod(fifo, 0o666)
        fd = os.open(ask, os.O_RDONLY | os.O_NONBLOCK)
        over = threading.Event()
        failure = []

        def serve():
            while not over.is_set():
                ready, _, _ = select.select([fd], [], [], 0.1)
                if not ready or not os.read(fd, 16):
                    time.sleep(0.01)
                    continue
                try:
                    change()
                except Exception as e:  # reported by stop()
                    failure.append(e)
                with open(done, "w") as f:
                    f.write("\n")

        t = threading.Thread(target=serve, daemon=True)
        t.start()

        def stop():
            over.set()
            t.join()
            os.close(fd)
            if failure:
                raise failure[0]

        action = ["sh", "-c", 'echo >"$0" && read x <"$1"', ask, done]
        return action, stop

    def run_copy(self, who, copy, args, via=()):
        """Runs the copy named copy as who, through the command via if
        any."""
        p = subprocess.run(who.prefix + list(via) + [self.copies[copy]] +
                           args,
                           cwd=self.base, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60,
                           preexec_fn=lambda: os.umask(0o022))
        return harness.Result(p.stdout, p.stderr, p.returncode)

    def test_nothing_lent_to_an_ordinary_account(self):
        # Each command, run by nobody through each copy that lends powers,
        # gives what the plain copy gives nobody, byte for byte, and root's
        # directory stays root's.
        for args, text in [
            (["fs.ensureDirWritable", "-path", "X/victim", "-username",
              "nobody"], b"can't create dir X/victim: mkdir X/victim: "
             b"permission denied"),
            (["fs.ensureDirWritable", "-path", "X/victim/new"],
             b"can't create dir X/victim/new: mkdir X/victim: "
             b"permission denied"),
            (["fs.ensureDirWritable", "-path", "bin", "-username", "root"],
             b"chown bin: operation not permitted"),
            (["fs.usage", "-dirPath", "X/victim"], b"permission denied"),
        ]:
            plain = self.run_copy(self.nobody, "plain", args)
            self.assertEqual((plain.out, plain.rc, first_line(plain)),
                             (b"", 2, b"panic: " + text), (args, plain))
            for copy in ("caps", "suid"):
                with self.subTest(copy=copy, args=args):
                    r = self.run_copy(self.nobody, copy, args)
                    self.assertEqual((r.out, r.err, r.rc),
                                     (plain.out, plain.err, plain.rc))
                    self.assertEqual(harness.tree(self.path("X")),
                                     self.before)
        self.assertEqual(os.stat(self.path("bin")).st_uid, 0)

    def test_ordinary_account_keeps_what_it_may_do(self):
        # What nobody may do with a plain copy it still does with the
        # others: make a directory of its own and hand it to itself.
        home = self.path("home")
        os.mkdir(home)
        os.chown(home, self.nobody.uid, self.nobody.gid)
        for copy in ("plain", "caps", "suid"):
            with self.subTest(copy=copy):
                made = "home/" + copy + "/app"
                r = self.run_copy(self.nobody, copy, [
                    "fs.ensureDirWritable", "-path", made, "-username",
                    "nobody"])
                self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
                st = os.stat(self.path(made))
                self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(
                    st.st_mode)), (self.nobody.uid, self.nobody.gid, 0o755))

    def test_root_runs_as_before(self):
        # Root is not lent anything by these copies and keeps its own
        # powers: the directory is handed over as by a plain copy.
        self.root_hands_victim_over(["caps", "suid", "plain"])

    def root_hands_victim_over(self, copies):
        """Each copy, run by root, hands root's X/victim to nobody."""
        for copy in copies:
            with self.subTest(copy=copy):
                os.chown(self.path("X", "victim"), 0, 0)
                r = self.run_copy(harness.ROOT, copy, [
                    "fs.ensureDirWritable", "-path", "X/victim", "-username",
                    "nobody"])
                self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
                self.assertEqual(os.stat(self.path("X", "victim")).st_uid,
                                 self.nobody.uid)

    def test_root_runs_another_accounts_copy_as_that_account(self):
        # A copy installed set-user-ID to daemon lends root's run daemon's
        # id. Nothing that the run can read tells that from root that
        # lowered its own effective id to act for daemon, so the run keeps
        # the lower id and does what a plain copy run by root acting as
        # daemon does. So too on ramfs, which keeps no extended attributes.
        daemon = pwd.getpwnam("daemon")
        ramfs = self.path("ramfs")
        os.mkdir(ramfs)
        harness.mount("-t", "ramfs", "-o", "mode=0755", "fsh-e2e", ramfs)
        self.addCleanup(harness.unmount, ramfs)
        for where in ("bin", "ramfs"):
            p = self.path(where, "suid-daemon")
            shutil.copyfile(harness.BIN, p)
            os.chown(p, daemon.pw_uid, daemon.pw_gid)
            os.chmod(p, 0o4755)
            self.copies[where + "/suid-daemon"] = p
        as_daemon = harness.Caller("root as daemon",
                                   ["setpriv", "--reuid=daemon"],
                                   daemon.pw_uid, 0)
        args = ["fs.ensureDirWritable", "-path", "X/victim", "-username",
                "nobody"]
        plain = self.run_copy(as_daemon, "plain", args)
        self.assertEqual((plain.out, plain.rc, first_line(plain)),
                         (b"", 2, b"panic: can't create dir X/victim: "
                          b"mkdir X/victim: permission denied"), plain)
        for copy in ("bin/suid-daemon", "ramfs/suid-daemon"):
            with self.subTest(copy=copy):
                r = self.run_copy(harness.ROOT, copy, args)
                self.assertEqual((r.out, r.err, r.rc),
                                 (plain.out, plain.err, plain.rc))
                self.assertEqual(harness.tree(self.path("X")), self.before)

    def test_callers_own_split_ids(self):
        # The kernel starts a copy in secure-execution mode for more than
        # its file: a caller whose effective ids differ from its real ones
        # (root that lowered only its effective id to act for daemon, or
        # nobody with the effective group shadow). Nothing tells such ids
        # from ids that a file lent, so they go as lent ones do: to the
        # lower user id, and back to the real group. Root with
        # SECBIT_NOROOT has no powers of its own, so a file-capability copy
        # lends it the file's, which must go as for any other caller.
        daemon = pwd.getpwnam("daemon")
        os.mkdir(self.path("G"), 0o770)
        os.chmod(self.path("G"), 0o770)
        os.chown(self.path("G"), 0, grp.getgrnam("shadow").gr_gid)
        own = harness.Caller("root acting as daemon",
                             ["setpriv", "--euid=daemon"], daemon.pw_uid, 0)
        shadow = harness.Caller(
            "nobody with the effective group shadow",
            ["setpriv", "--reuid=nobody", "--rgid=%d" % self.nobody.gid,
             "--egid=shadow", "--clear-groups"], self.nobody.uid,
            self.nobody.gid)
        noroot = harness.Caller(
            "root with SECBIT_NOROOT",
            ["setpriv", "--securebits=+noroot,+noroot_locked",
             "--inh-caps=-all"], 0, 0)
        victim = ["fs.ensureDirWritable", "-path", "X/victim", "-username",
                  "daemon"]
        for who, copy, args, want in [
            (own, "plain", victim, (b"", 2, b"panic: can't create dir "
                                    b"X/victim: mkdir X/victim: "
                                    b"permission denied")),
            (shadow, "plain", ["fs.ensureDirWritable", "-path", "G/sub",
                               "-username", "nobody"],
             (b"", 2, b"panic: can't create dir G/sub: mkdir G/sub: "
              b"permission denied")),
            (noroot, "caps", victim, (b"", 2, b"panic: chown X/victim: "
                                      b"operation not permitted")),
        ]:
            with self.subTest(who=who.label, copy=copy):
                # A sanitized build's leak checker cannot trace a process
                # that keeps split ids, and fails its run.
                if harness.sanitized() and who is not noroot:
                    self.skipTest("the leak checker cannot trace a process "
                                  "with split ids")
                os.chown(self.path("X", "victim"), 0, 0)
                r = self.run_copy(who, copy, args)
                self.assertEqual((r.out, r.rc, first_line(r)), want, r)
                self.assertEqual(harness.tree(self.path("X")), self.before)
                self.assertEqual(os.stat(self.path("X", "victim")).st_uid, 0)
                self.assertFalse(os.path.exists(self.path("G", "sub")))

    def test_owner_strips_the_file_once_it_has_lent(self):
        # An account that owns a copy that lends powers (someone ran setcap
        # or chmod g+s on its build) can change the file after the kernel
        # has lent them and before the copy looks at it: a chown, even to
        # itself, strips the file's capabilities, and chmod its
        # set-group-ID bit. held_start holds nobody's run of such a copy
        # stopped before its first instruction while nobody does that: the
        # copy still gives up what it was lent, and gives the plain copy's
        # result.
        shadow = grp.getgrnam("shadow").gr_gid
        os.mkdir(self.path("G"), 0o770)
        os.chmod(self.path("G"), 0o770)
        os.chown(self.path("G"), 0, shadow)
        copy = self.copies["nobodys"] = self.path("bin", "nobodys")
        victim = ["fs.ensureDirWritable", "-path", "X/victim", "-username",
                  "nobody"]
        in_g = ["fs.ensureDirWritable", "-path", "G/sub", "-username",
                "nobody"]

        def with_caps():
            os.chown(copy, self.nobody.uid, self.nobody.gid)
            os.chmod(copy, 0o755)
            subprocess.run(["setcap", "cap_chown,cap_dac_override+ep", copy],
                           check=True, capture_output=True)

        def with_group():
            os.chown(copy, self.nobody.uid, shadow)
            os.chmod(copy, 0o2755)

        strip_caps = ["chown", "nobody", copy]
        strip_group = ["chmod", "0755", copy]
        for what, install, strip, args in [
                ("capabilities", with_caps, strip_caps, victim),
                ("set-group-ID bit", with_group, strip_group, in_g)]:
            with self.subTest(what=what):
                shutil.copyfile(harness.BIN, copy)
                plain = self.run_copy(self.nobody, "plain", args)
                self.assertEqual((plain.out, plain.rc), (b"", 2), plain)
                r = self.held_run("nobodys", args, strip, install)
                self.assertEqual((r.out, r.err, r.rc),
                                 (plain.out, plain.err, plain.rc))
                self.assertEqual(harness.tree(self.path("X")), self.before)
                self.assertFalse(os.path.exists(self.path("G", "sub")))

    def test_owner_changes_an_installed_copy_while_a_run_is_held(self):
        # The owner of an installed copy, root or another account, may
        # change it while an account holds a run of it before its first
        # instruction, and the account may wait for that: clear its set-ID
        # bit (as an administrator does who reads that such copies lend
        # nothing), or replace it as a package upgrade replaces a file
        # that has another link, whose old inode it first makes 0600. The
        # run must still give up what the start lent it, and give exactly
        # what the plain copy gives nobody.
        daemon = pwd.getpwnam("daemon")
        shadow = grp.getgrnam("shadow").gr_gid
        os.mkdir(self.path("G"), 0o775)
        os.chmod(self.path("G"), 0o775)
        os.chown(self.path("G"), 0, shadow)
        os.mkdir(self.path("D"), 0o755)
        os.chown(self.path("D"), daemon.pw_uid, daemon.pw_gid)
        copy = self.copies["installed"] = self.path("bin", "installed")
        link = self.path("bin", "installed-link")

        def installed(uid, gid, mode):
            def install():
                for f in (copy, link):
                    if os.path.exists(f):
                        os.unlink(f)
                shutil.copyfile(harness.BIN, copy)
                os.chown(copy, uid, gid)
                os.chmod(copy, mode)
                os.link(copy, link)
            return install

        def clear_bits():
            os.chmod(copy, 0o755)

        def upgrade():
            os.chmod(copy, 0o600)
            shutil.copyfile(harness.BIN, copy + ".new")
            os.chmod(copy + ".new", 0o755)
            os.rename(copy + ".new", copy)

        victim = ["fs.ensureDirWritable", "-path", "X/victim", "-username",
                  "nobody"]
        in_x = ["fs.ensureDirWritable", "-path", "X/victim/new"]
        in_g = ["fs.ensureDirWritable", "-path", "G/sub", "-username",
                "nobody"]
        in_d = ["fs.ensureDirWritable", "-path", "D/sub", "-username",
                "nobody"]
        for what, install, change, args in [
                ("root's set-user-ID copy, bit cleared",
                 installed(0, 0, 0o4755), clear_bits, victim),
                ("root's set-user-ID copy, bit cleared, made in X",
                 installed(0, 0, 0o4755), clear_bits, in_x),
                ("root's set-user-ID copy, upgraded",
                 installed(0, 0, 0o4755), upgrade, victim),
                ("a set-group-ID copy of a group nobody is not in, bit "
                 "cleared", installed(0, shadow, 0o2755), clear_bits, in_g),
                ("a set-group-ID copy, upgraded",
                 installed(0, shadow, 0o2755), upgrade, in_g),
                ("daemon's set-user-ID copy, bit cleared",
                 installed(daemon.pw_uid, daemon.pw_gid, 0o4755), clear_bits,
                 in_d)]:
            with self.subTest(what=what):
                plain = self.run_copy(self.nobody, "plain", args)
                self.assertEqual((plain.out, plain.rc), (b"", 2), plain)
                action, stop = self.root_acts(change)
                try:
                    r = self.held_run("installed", args, action, install)
                finally:
                    stop()
                self.assertEqual((r.out, r.err, r.rc),
                                 (plain.out, plain.err, plain.rc))
                self.assertEqual(harness.tree(self.path("X")), self.before)
                self.assertFalse(os.path.exists(self.path("G", "sub")))
                self.assertFalse(os.path.exists(self.path("D", "sub")))


if __name__ == "__main__":
    harness.main()
