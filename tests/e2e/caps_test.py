"""fs.ensureDirWritable run by an account that is not root but holds root's
powers over files, CAP_CHOWN, CAP_DAC_OVERRIDE and CAP_FOWNER, as a service
started under its own account with ambient capabilities holds them, and by
one that holds any single capability that reaches past its account. Such a
run can write where the account cannot and give a directory away, so a link
must steer it no more than it steers root; the same account without the
capabilities gets the plain calls' results. The races against such a run
are in race_test.py."""
import os
import pwd
import shutil
import stat
import subprocess
import tempfile
import unittest

import harness


def missing():
    """Why these tests cannot run here, or None."""
    why = harness.capable_missing()
    if why:
        return why
    try:
        pwd.getpwnam("nobody")
    except KeyError:
        return "needs the account nobody to receive directories"
    return None


MISSING = missing()


def first_line(r):
    return r.err.split(b"\n")[0]


def status(prefix):
    """The lines of /proc/self/status of a program that prefix starts, by
    name."""
    p = subprocess.run(prefix + ["cat", "/proc/self/status"], cwd="/",
                       stdin=subprocess.DEVNULL, capture_output=True,
                       check=True)
    return dict(line.split(":\t", 1)
                for line in p.stdout.decode().splitlines())


@unittest.skipIf(MISSING, MISSING)
class CapabilityTest(unittest.TestCase):
    """In a tmpfs of the test's own, root's directory holds "rootonly",
    root's mode-0700 directory; "srv", root's mode-0755 one; "mine", the
    capable account's; and "home", nobody's, with nobody's link "link" to
    rootonly. The tool runs from there, where the walk's trust is root's
    and the refusals below come from the link rule alone."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fsh-caps-")
        self.addCleanup(shutil.rmtree, self.base)
        harness.own_tmpfs(self, self.base)
        self.capable = harness.capable()
        self.bare = harness.caller(harness.CAPABLE_ACCOUNT)
        self.nobody = pwd.getpwnam("nobody")
        self.make_rootonly()
        for name, uid, gid, mode in [
                ("srv", 0, 0, 0o755),
                ("mine", self.capable.uid, self.capable.gid, 0o755),
                ("home", self.nobody.pw_uid, self.nobody.pw_gid, 0o755)]:
            os.mkdir(self.path(name))
            os.chown(self.path(name), uid, gid)
            os.chmod(self.path(name), mode)
        os.symlink(self.path("rootonly"), self.path("home", "link"))
        os.lchown(self.path("home", "link"), self.nobody.pw_uid,
                  self.nobody.pw_gid)
        self.rootonly = [(".", 0, 0, stat.S_IFDIR | 0o700)]

    def make_rootonly(self):
        """Makes "rootonly" afresh, root's, mode 0700 and empty, whatever an
        earlier case did to it."""
        p = self.path("rootonly")
        if os.path.exists(p):
            shutil.rmtree(p)
        os.mkdir(p, 0o700)
        os.chmod(p, 0o700)

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def run_by(self, who, path, username="nobody"):
        return harness.run_by(who, ["fs.ensureDirWritable", "-path", path,
                                    "-username", username], self.base)

    def test_caller_holds_the_capabilities(self):
        # The tool is started as this child is: as the account, with the
        # three capabilities effective and nothing else; without them, with
        # none.
        powers = "%016x" % harness.POWER_BITS
        for prefix, caps in [(self.capable.prefix, powers),
                             (self.bare.prefix, "0" * 16)]:
            with self.subTest(prefix=prefix):
                st = status(prefix)
                self.assertEqual(
                    (st["Uid"], st["Gid"], st["Groups"].strip()),
                    ("\t".join([str(self.capable.uid)] * 4),
                     "\t".join([str(self.capable.gid)] * 4), ""))
                self.assertEqual(
                    (st["CapEff"], st["CapPrm"], st["CapAmb"]),
                    (caps, caps, caps))

    def test_link_of_another_account_refused(self):
        # nobody's link in its own directory leads to root's: the walk
        # refuses it as it does for root, where the plain calls would make
        # a directory inside and hand root's directory over.
        for path, text in [
            ("home/link/new", b"can't create dir home/link/new: "
             b"mkdir home/link: permission denied"),
            ("home/link", b"chown home/link: permission denied"),
        ]:
            with self.subTest(path=path):
                self.make_rootonly()
                r = self.run_by(self.capable, path)
                self.assertEqual(harness.tree(self.path("rootonly")),
                                 self.rootonly, r)
                self.assertEqual((r.out, r.rc, first_line(r)),
                                 (b"", 2, b"panic: " + text), r)

    def test_path_without_links_made_and_handed_over(self):
        # Where the account may not write, and in its own directory: the
        # parents made keep the account as owner.
        for path in ["home/new/app", "srv/new/app", "mine/new/app"]:
            with self.subTest(path=path):
                r = self.run_by(self.capable, path)
                self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
                made = [os.lstat(self.path(os.path.dirname(path))),
                        os.lstat(self.path(path))]
                self.assertEqual(
                    [(st.st_uid, st.st_gid, st.st_mode) for st in made],
                    [(self.capable.uid, self.capable.gid,
                      stat.S_IFDIR | 0o755),
                     (self.nobody.pw_uid, self.capable.gid,
                      stat.S_IFDIR | 0o755)])

    def test_without_capabilities_the_plain_calls(self):
        # The same account without its capabilities: what the plain calls
        # give, link or no link.
        for path, username, text, made in [
            ("home/new/app", "nobody", b"can't create dir home/new/app: "
             b"mkdir home/new: permission denied", None),
            ("mine/new/app", "nobody",
             b"chown mine/new/app: operation not permitted",
             self.capable.uid),
            ("mine/own", harness.CAPABLE_ACCOUNT, None, self.capable.uid),
            ("home/link/new", "nobody", b"can't create dir home/link/new: "
             b"mkdir home/link/new: permission denied", None),
            ("home/link", "nobody",
             b"chown home/link: operation not permitted", 0),
        ]:
            with self.subTest(path=path):
                r = self.run_by(self.bare, path, username)
                if text is None:
                    self.assertEqual((r.out, r.err, r.rc), (b"", b"", 0))
                else:
                    self.assertEqual((r.out, r.rc, first_line(r)),
                                     (b"", 2, b"panic: " + text), r)
                self.assertEqual(
                    os.stat(self.path(path)).st_uid
                    if os.path.exists(self.path(path)) else None, made)
        self.assertEqual(harness.tree(self.path("rootonly")), self.rootonly)


# Every capability with which a process reaches, makes or re-owns what its
# account cannot, as setpriv(1) names them. Each alone gets the walk.
REACHING = ["chown", "dac_override", "dac_read_search", "fowner",
            "sys_ptrace", "sys_admin", "mac_override"]


@unittest.skipIf(MISSING, MISSING)
class EachCapabilityTest(unittest.TestCase):
    """A service account that holds one capability alone. In a tmpfs of the
    test's own: "svc/private", root's mode-0700 directory, holds
    "svc/private/state", the service account's, which the account can
    reach only through a capability that lets it search any directory;
    "svc/open", root's mode-0755 directory, holds "svc/open/state", the
    service account's too; nobody's "home" holds nobody's links "L" and "O"
    to the two; "mine" is the service account's own directory. nobody's
    links must not choose where any of them makes a directory."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fsh-cap-")
        self.addCleanup(shutil.rmtree, self.base)
        harness.own_tmpfs(self, self.base)
        svc = pwd.getpwnam(harness.CAPABLE_ACCOUNT)
        self.nobody = pwd.getpwnam("nobody")
        for name, uid, gid, mode in [
                ("svc", 0, 0, 0o755),
                ("svc/private", 0, 0, 0o700),
                ("svc/private/state", svc.pw_uid, svc.pw_gid, 0o755),
                ("svc/open", 0, 0, 0o755),
                ("svc/open/state", svc.pw_uid, svc.pw_gid, 0o755),
                ("mine", svc.pw_uid, svc.pw_gid, 0o755),
                ("home", self.nobody.pw_uid, self.nobody.pw_gid, 0o755)]:
            os.mkdir(self.path(name))
            os.chown(self.path(name), uid, gid)
            os.chmod(self.path(name), mode)
        for name, target in [("L", "svc/private/state"),
                             ("O", "svc/open/state")]:
            os.symlink(self.path(target), self.path("home", name))
            os.lchown(self.path("home", name), self.nobody.pw_uid,
                      self.nobody.pw_gid)

    def path(self, *parts):
        return os.path.join(self.base, *parts)

    def test_each_capability_gets_the_walk(self):
        for cap in REACHING:
            with self.subTest(capability=cap):
                who = harness.caller(harness.CAPABLE_ACCOUNT, [cap])
                p = subprocess.run(who.prefix + ["true"], cwd="/",
                                   stdin=subprocess.DEVNULL,
                                   capture_output=True)
                if p.returncode != 0:
                    self.skipTest("setpriv cannot give CAP_%s here: %s" % (
                        cap.upper(), p.stderr.decode(errors="replace")))
                # Where the capability does not let the walk see past L,
                # L is a link that leads nowhere, as the plain calls find
                # it too. What changes hands without links is what the
                # one capability allows, as the plain calls would do it.
                searches = cap in ("dac_override", "dac_read_search")
                handed = cap == "chown"
                for path, text in [
                    ("home/L/evil", b"can't create dir home/L/evil: "
                     b"mkdir home/L: " + (b"permission denied" if searches
                                          else b"file exists")),
                    ("home/O/evil", b"can't create dir home/O/evil: "
                     b"mkdir home/O: permission denied"),
                    ("home/O", b"chown home/O: permission denied"),
                    ("mine/new/app", None if handed else
                     b"chown mine/new/app: operation not permitted"),
                ]:
                    r = harness.run_by(who, ["fs.ensureDirWritable", "-path",
                                             path, "-username", "nobody"],
                                       self.base)
                    if text is None:
                        self.assertEqual((r.out, r.err, r.rc),
                                         (b"", b"", 0), (path, r))
                    else:
                        self.assertEqual((r.out, r.rc, first_line(r)),
                                         (b"", 2, b"panic: " + text),
                                         (path, r))
                for state in ["svc/private/state", "svc/open/state"]:
                    self.assertEqual(os.listdir(self.path(state)), [])
                    self.assertEqual(os.stat(self.path(state)).st_uid,
                                     pwd.getpwnam(
                                         harness.CAPABLE_ACCOUNT).pw_uid)
                self.assertEqual(os.stat(self.path("mine/new/app")).st_uid,
                                 self.nobody.pw_uid if handed else
                                 pwd.getpwnam(harness.CAPABLE_ACCOUNT).pw_uid)
                shutil.rmtree(self.path("mine/new"))


if __name__ == "__main__":
    harness.main()
