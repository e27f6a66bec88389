"""fs.ensureDirWritable as root, and as an account with root's powers over
files, on volumes whose owners the system itself does not trust: a tmpfs
mounted nosuid, as a desktop mounts a USB disk, whose "root-owned" entries
are whatever the disk's author wrote; and a FUSE mount that nobody made
over its own home, whose entries claim to be root's. A link there must not
lead either run into a directory of root's. Everything happens in a private
mount namespace of the test process (harness.private_mounts())."""
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import harness

STRACE = shutil.which("strace")


def missing():
    """Why these tests cannot run here, or None."""
    if not sys.platform.startswith("linux"):
        return "mounts tmpfs and FUSE file systems, as only Linux does here"
    if os.geteuid() != 0:
        return ("needs root to mount file systems in a private mount "
                "namespace and to hand directories over")
    if not shutil.which("mount"):
        return "needs mount(8) (util-linux)"
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return "needs the account nobody to receive directories"
    return None


def fuse_missing():
    """Why nobody cannot mount with bindfs here, or None."""
    if not shutil.which("bindfs"):
        return "needs bindfs(1) (Debian's bindfs) for nobody's FUSE mount"
    if not shutil.which("fusermount3") and not shutil.which("fusermount"):
        return "needs fusermount3 (Debian's fuse3) for nobody's FUSE mount"
    if not os.path.exists("/dev/fuse") or not stat.S_ISCHR(
            os.stat("/dev/fuse").st_mode):
        return "needs /dev/fuse, which this kernel or container lacks"
    if not os.path.isfile("/etc/fuse.conf"):
        return ("needs /etc/fuse.conf (Debian's fuse3) to put a private one "
                "with user_allow_other over")
    return None


MISSING = missing()
FUSE_MISSING = MISSING or fuse_missing()
# The short name of each caller also names its case's directory.
CALLERS = harness.callers() if not MISSING else []


def first_line(r):
    return r.err.split(b"\n")[0]


class VolumeTest(unittest.TestCase):
    """A tmpfs of the test's own, mounted without nosuid, root's with mode
    0755. Each caller gets a directory there, which the tool runs from, so
    that the walk's trust starts as root's; it holds "rootonly", root's
    directory with mode 0700, which must stay as it is."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fsh-vol-")
        self.addCleanup(shutil.rmtree, self.base)
        harness.own_tmpfs(self, self.base)
        self.nobody = pwd.getpwnam("nobody")
        self.rootonly = [(".", 0, 0, stat.S_IFDIR | 0o700)]

    def place(self, name):
        """A directory for one case, with its "rootonly"."""
        d = os.path.join(self.base, name)
        os.mkdir(d, 0o755)
        self.make_rootonly(d)
        return d

    def make_rootonly(self, d):
        """Makes d's "rootonly" afresh, root's, mode 0700 and empty, whatever
        an earlier case did to it."""
        p = os.path.join(d, "rootonly")
        if os.path.exists(p):
            shutil.rmtree(p)
        os.mkdir(p, 0o700)
        self.assertEqual(harness.tree(p), self.rootonly)

    def nosuid(self, path):
        return bool(os.statvfs(path).f_flag & os.ST_NOSUID)

    def check_refused(self, who, d, cases):
        """Runs the cases, (path, text), as who from d: each is refused with
        its text, and nothing changes in d's "rootonly"."""
        for path, text in cases:
            with self.subTest(path=path):
                self.make_rootonly(d)
                r = harness.run_by(who, ["fs.ensureDirWritable", "-path",
                                         path, "-username", "nobody"], d)
                self.assertEqual(
                    harness.tree(os.path.join(d, "rootonly")),
                    self.rootonly, r)
                self.assertEqual((r.out, r.rc, first_line(r)),
                                 (b"", 2, b"panic: " + text), r)


@unittest.skipIf(MISSING, MISSING)
class NosuidVolumeTest(VolumeTest):
    """In the case's directory, "vol" is a tmpfs, root's with mode 0755,
    holding root's directory "d" with root's link "d/data" to the case's
    "rootonly", outside the volume."""

    def volume(self, name, options):
        d = self.place(name)
        vol = os.path.join(d, "vol")
        os.mkdir(vol)
        harness.own_tmpfs(self, vol, options)
        os.mkdir(os.path.join(vol, "d"), 0o755)
        os.symlink(os.path.join(d, "rootonly"),
                   os.path.join(vol, "d", "data"))
        self.assertEqual(os.lstat(os.path.join(vol, "d", "data")).st_uid, 0)
        return d

    def test_links_on_a_nosuid_volume_refused(self):
        for name, who, why in CALLERS:
            with self.subTest(caller=name):
                if why:
                    self.skipTest(why)
                d = self.volume(name, "nosuid,nodev")
                self.assertTrue(self.nosuid(os.path.join(d, "vol")))
                self.check_refused(who, d, [
                    ("vol/d/data/App", b"can't create dir vol/d/data/App: "
                     b"mkdir vol/d/data: permission denied"),
                    ("vol/d/data", b"chown vol/d/data: permission denied"),
                ])

    def test_path_without_links_on_a_nosuid_volume(self):
        # Directories are never refused: made, and the last handed over.
        for name, who, why in CALLERS:
            with self.subTest(caller=name):
                if why:
                    self.skipTest(why)
                d = self.volume(name, "nosuid,nodev")
                r = harness.run_by(who, ["fs.ensureDirWritable", "-path",
                                         "vol/d/new/App", "-username",
                                         "nobody"], d)
                self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
                made = [os.lstat(os.path.join(d, "vol/d/new")),
                        os.lstat(os.path.join(d, "vol/d/new/App"))]
                self.assertEqual(
                    [(st.st_uid, st.st_gid, st.st_mode) for st in made],
                    [(who.uid, who.gid, stat.S_IFDIR | 0o755),
                     (self.nobody.pw_uid, who.gid, stat.S_IFDIR | 0o755)])

    def test_links_on_a_volume_without_nosuid_followed(self):
        # The same tree on a volume the system trusts: root's link in
        # root's directory is followed, into "rootonly" and onto it.
        for name, who, why in CALLERS:
            with self.subTest(caller=name):
                if why:
                    self.skipTest(why)
                d = self.volume(name, "")
                self.assertFalse(self.nosuid(os.path.join(d, "vol")))
                rootonly = os.path.join(d, "rootonly")
                for path, after in [
                    ("vol/d/data/App",
                     [(".", 0, 0, stat.S_IFDIR | 0o700),
                      ("App", self.nobody.pw_uid, who.gid,
                       stat.S_IFDIR | 0o755)]),
                    ("vol/d/data",
                     [(".", self.nobody.pw_uid, 0, stat.S_IFDIR | 0o700),
                      ("App", self.nobody.pw_uid, who.gid,
                       stat.S_IFDIR | 0o755)]),
                ]:
                    r = harness.run_by(who, ["fs.ensureDirWritable",
                                             "-path", path, "-username",
                                             "nobody"], d)
                    self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0),
                                     path)
                    self.assertEqual(harness.tree(rootonly), after, path)


@unittest.skipIf(FUSE_MISSING, FUSE_MISSING)
class FuseTest(VolumeTest):
    """nobody mounts its own directory "own" over its own home "home" with
    bindfs -o allow_other --force-user=root, as any account may where
    user_allow_other is set. Its link "own/link" to the case's "rootonly"
    then shows as root's "home/link"."""

    def setUp(self):
        super().setUp()
        # A private fuse.conf that lets users ask for allow_other, and a
        # device node that nobody may open, for this namespace only: the
        # system's /dev/fuse may be root's alone (mode 0600 on Debian), and
        # libfuse opens it as the user before it calls fusermount3.
        priv = os.path.join(self.base, "priv")
        os.mkdir(priv, 0o700)
        conf = os.path.join(priv, "fuse.conf")
        with open(conf, "w") as f:
            f.write("user_allow_other\n")
        os.chmod(conf, 0o644)
        node = os.path.join(priv, "fuse")
        os.mknod(node, stat.S_IFCHR | 0o600, os.stat("/dev/fuse").st_rdev)
        os.chown(node, self.nobody.pw_uid, self.nobody.pw_gid)
        for source, target in [(conf, "/etc/fuse.conf"), (node, "/dev/fuse")]:
            harness.mount("--bind", source, target)
            self.addCleanup(harness.unmount, target)

    def mount_home(self, name):
        d = self.place_home(name)
        self.mount_over_home(d)
        return d

    def place_home(self, name):
        """The case's directory with nobody's "own", holding its link, and
        "home", not yet mounted."""
        d = self.place(name)
        own, home = os.path.join(d, "own"), os.path.join(d, "home")
        for p in [own, home]:
            os.mkdir(p, 0o755)
            os.chown(p, self.nobody.pw_uid, self.nobody.pw_gid)
        link = os.path.join(own, "link")
        os.symlink(os.path.join(d, "rootonly"), link)
        os.lchown(link, self.nobody.pw_uid, self.nobody.pw_gid)
        return d

    def mount_over_home(self, d):
        """nobody's bindfs of d/own over d/home, once it stands."""
        own, home = os.path.join(d, "own"), os.path.join(d, "home")
        # In the foreground, and killed if this process dies, so that it
        # never outlives the test.
        p = subprocess.Popen(
            harness.as_account("nobody") + [
                "--pdeathsig=KILL", "bindfs", "-f", "-o", "allow_other",
                "--force-user=root", own, home],
            cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        self.addCleanup(p.communicate)
        self.addCleanup(p.kill)
        for _ in range(1000):
            if os.path.ismount(home) or p.poll() is not None:
                break
            time.sleep(0.01)
        if not os.path.ismount(home):
            p.kill()
            self.fail("bindfs did not mount: %r" % (p.communicate(),))
        # Unless nobody has taken it down itself.
        self.addCleanup(
            lambda: os.path.ismount(home) and harness.unmount(home))

    def check_mount(self, d):
        """The mount is nobody's, nosuid as the system makes every user's
        mount, and its link shows as root's and leads to "rootonly"."""
        home = os.path.join(d, "home")
        with open("/proc/self/mountinfo") as f:
            supers = [line.split(" - ")[1].split()[2]
                      for line in f if line.split()[4] == home]
        self.assertEqual(len(supers), 1, supers)
        self.assertIn("user_id=%d" % self.nobody.pw_uid,
                      supers[0].split(","))
        self.assertTrue(self.nosuid(home))
        link = os.path.join(home, "link")
        self.assertEqual(
            (os.lstat(os.path.join(d, "own", "link")).st_uid,
             os.lstat(link).st_uid, os.lstat(home).st_uid), (
                self.nobody.pw_uid, 0, 0))
        there, rootonly = os.stat(link), os.stat(os.path.join(d, "rootonly"))
        self.assertEqual((there.st_dev, there.st_ino),
                         (rootonly.st_dev, rootonly.st_ino))

    def test_link_on_nobody_s_mount_refused(self):
        for name, who, why in CALLERS:
            with self.subTest(caller=name):
                if why:
                    self.skipTest(why)
                d = self.mount_home(name)
                self.check_mount(d)
                self.check_refused(who, d, [
                    ("home/link/App", b"can't create dir home/link/App: "
                     b"mkdir home/link: permission denied"),
                    ("home/link", b"chown home/link: permission denied"),
                ])
                self.assertEqual(os.listdir(os.path.join(d, "own")),
                                 ["link"])

    # The mount's user is found by the mount ID that statx gives, which
    # qemu's user-mode emulation does not pass on; the tool then trusts no
    # one there, which is safe but not what this test checks.
    @harness.under_emulator("statx gives no mount ID there")
    def test_link_on_the_receiving_account_s_own_mount_followed(self):
        # What nobody's own mount holds is nobody's, whatever owner it
        # shows: its link "home/mine", which shows as root's, to its own
        # directory there is followed, and what is made there is nobody's.
        for name, who, why in CALLERS:
            with self.subTest(caller=name):
                if why:
                    self.skipTest(why)
                d = self.mount_home(name)
                self.check_mount(d)
                own = os.path.join(d, "own")
                os.mkdir(os.path.join(own, "sub"), 0o755)
                os.chown(os.path.join(own, "sub"), self.nobody.pw_uid,
                         self.nobody.pw_gid)
                os.symlink("sub", os.path.join(own, "mine"))
                os.lchown(os.path.join(own, "mine"), self.nobody.pw_uid,
                          self.nobody.pw_gid)
                self.assertEqual(
                    os.lstat(os.path.join(d, "home", "mine")).st_uid, 0)
                r = harness.run_by(who, ["fs.ensureDirWritable", "-path",
                                         "home/mine/App", "-username",
                                         "nobody"], d)
                self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0), r)
                made = os.lstat(os.path.join(own, "sub", "App"))
                self.assertEqual((made.st_uid, made.st_mode),
                                 (self.nobody.pw_uid, stat.S_IFDIR | 0o755))
                self.assertEqual(harness.tree(os.path.join(d, "rootonly")),
                                 self.rootonly)

    @harness.under_emulator("statx gives no mount ID there")
    @harness.needs_strace
    def test_mount_detached_while_the_walk_reads_its_user(self):
        # The walk learns who mounted a FUSE volume from the mount table,
        # by the mount ID that statx gives for the directory it has just
        # entered there. nobody may take its mount down (fusermount3 -u -z)
        # at that very moment, between the statx and the read of the table:
        # strace stops the run just after the statx, nobody detaches its
        # mount, and the run goes on. The table then lists no such mount,
        # so no account answers for it, and nobody's link that shows as
        # root's is refused as before; were the mount taken for root's once
        # it is gone, the link would lead the run into "rootonly".
        def detach(d):
            subprocess.run(harness.as_account("nobody") + [
                shutil.which("fusermount3") or shutil.which("fusermount"),
                "-u", "-z", os.path.join(d, "home")],
                cwd="/", stdin=subprocess.DEVNULL, check=True)

        for i, (path, text) in enumerate(self.LINK_CASES):
            with self.subTest(path=path):
                d = self.mount_home("detached-%d" % i)
                self.check_mount(d)
                r = self.run_stopped(d, path, "statx", detach)
                self.assertFalse(os.path.ismount(os.path.join(d, "home")))
                self.check_untouched(d, r, text)

    @harness.under_emulator("strace would stop the emulator's own fstatfs")
    @harness.needs_strace
    def test_mount_made_while_the_walk_stands_above_it(self):
        # nobody may mount over its own directory at any moment, as here
        # once the walk has opened the directory above it and looked at its
        # volume (strace stops the run just after that first fstatfs) and
        # before it looks up "home". The walk then enters nobody's mount,
        # and its link that shows as root's is refused as it is when the
        # mount stood before the run.
        for i, (path, text) in enumerate(self.LINK_CASES):
            with self.subTest(path=path):
                d = self.place_home("mounted-%d" % i)
                r = self.run_stopped(d, path, "fstatfs", self.mount_over_home)
                self.check_mount(d)
                self.check_untouched(d, r, text)

    LINK_CASES = [
        ("home/link/App", b"can't create dir home/link/App: "
         b"mkdir home/link: permission denied"),
        ("home/link", b"chown home/link: permission denied"),
    ]

    def check_untouched(self, d, r, text):
        self.assertEqual(harness.tree(os.path.join(d, "rootonly")),
                         self.rootonly, r)
        self.assertEqual((r.out, r.rc, first_line(r)),
                         (b"", 2, b"panic: " + text), r)
        self.assertEqual(sorted(os.listdir(os.path.join(d, "own"))),
                         ["link"])

    def run_stopped(self, d, path, call, act):
        """Runs the tool as root from d on path for nobody; strace stops it
        just after its first call of the system call named call, act(d) is
        done while it is stopped, and then it goes on. Returns the
        result; fails the test if the run was not stopped there."""
        trace = os.path.join(d, "trace")
        p = subprocess.Popen(
            [STRACE, "-f", "-qq", "-o", trace, "-e", "trace=" + call, "-e",
             "inject=%s:signal=SIGSTOP:when=1" % call] +
            harness.command(["fs.ensureDirWritable", "-path", path,
                             "-username", "nobody"]),
            cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, preexec_fn=lambda: os.umask(0o022))
        stopped = None
        try:
            for _ in range(3000):
                if p.poll() is not None:
                    break
                if os.path.exists(trace):
                    with open(trace) as f:
                        for line in f:
                            if "--- stopped by SIGSTOP ---" in line:
                                stopped = int(line.split()[0])
                if stopped:
                    break
                time.sleep(0.01)
            if stopped:
                act(d)
                os.kill(stopped, signal.SIGCONT)
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate()
        r = harness.Result(out, err, p.returncode)
        self.assertTrue(stopped, r)
        return r

if __name__ == "__main__":
    harness.main()
