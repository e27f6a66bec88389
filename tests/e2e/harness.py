"""Shared helpers for the end-to-end tests: run the built binary and compare
exact standard output, standard error and exit status.

Each test file is run as `python3 FILE.py PATH/TO/fshelper`. A binary for
another CPU runs under the emulator that FSHELPER_EMULATOR names, as a list
of words separated by semicolons (as CMake writes it): qemu's user-mode
emulator, which takes -0 for the program's argument zero."""
import atexit
import collections
import ctypes
import json
import os
import pwd
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

BIN = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else ""
EMULATOR = [w for w in os.environ.get("FSHELPER_EMULATOR", "").split(";")
            if w]


def command(args, argv0=None, public=False):
    """The argument list that starts fshelper with args; argv0 replaces
    argument zero, which for a native binary only run() can do, as it
    names the file to start apart. With public, the copy of the binary that
    every user can reach is started in its place, for runs that drop root
    (strace, started by an account, looks up the list's first word itself);
    under the emulator argument zero still names the binary."""
    binary = public_bin() if public else BIN
    if EMULATOR:
        return EMULATOR + ["-0", BIN if argv0 is None else argv0, binary] + \
            list(args)
    return [binary if argv0 is None else argv0] + list(args)


_public_dir = None


def public_dir():
    """A temporary directory that every user may search, made on first use
    and removed at exit, for what tests that drop root must start."""
    global _public_dir
    if _public_dir is None:
        _public_dir = tempfile.mkdtemp(prefix="fshelper-e2e-")
        atexit.register(shutil.rmtree, _public_dir, True)
        os.chmod(_public_dir, 0o755)
    return _public_dir


def public_bin():
    """A copy of the binary that every user can start. The build directory
    may sit where only its owner can search, such as a clone in root's home
    (mode 0700 on Debian), and a process that has dropped root could then
    neither execute the binary nor, under the emulator, have it loaded."""
    path = os.path.join(public_dir(), "fshelper")
    if not os.path.exists(path):
        shutil.copyfile(BIN, path)
        os.chmod(path, 0o755)
    return path


def script_bin():
    """What shell scripts run as "$BIN": the binary itself, or a script that
    starts it under the emulator exactly as command() does. In the mutation
    sweep, a script that starts it with the mutant switched on: the sweep
    names the mutant's variable in FSHELPER_MUTANT, and a shell passes on no
    variable whose name, like Mull's, is not a shell name."""
    mutant = os.environ.get("FSHELPER_MUTANT", "")
    if mutant and not EMULATOR:
        path = os.path.join(public_dir(), "fshelper-mutant")
        with open(path, "w") as f:
            f.write('#!/bin/sh\nexec env "$FSHELPER_MUTANT=1" %s "$@"\n'
                    % shlex.quote(public_bin()))
        os.chmod(path, 0o755)
        return path
    if not EMULATOR:
        return BIN
    # Beside the copy it starts, so that every user can run it too.
    path = os.path.join(public_dir(), "fshelper-emulated")
    words = " ".join(shlex.quote(w) for w in command([], public=True))
    with open(path, "w") as f:
        f.write('#!/bin/sh\nexec %s "$@"\n' % words)
    os.chmod(path, 0o755)
    return path


SCRIPT_BIN = script_bin() if BIN else ""


def under_emulator(reason):
    """Skips a test that emulation cannot serve, saying why."""
    return unittest.skipIf(
        EMULATOR, "runs under the emulator %s: %s"
        % (os.path.basename(EMULATOR[0]) if EMULATOR else "", reason))


class Result:
    def __init__(self, out, err, rc):
        self.out, self.err, self.rc = out, err, rc

    def __repr__(self):
        return "Result(out=%r, err=%r, rc=%r)" % (self.out, self.err, self.rc)


def run(args, argv0=None, env=None, public=False, **kw):
    """Runs fshelper with args (str or bytes each); argv0 replaces argument
    zero. A run that drops root (through preexec_fn) passes public, so that
    it starts the copy that every user can reach; see public_bin()."""
    binary = public_bin() if public else BIN
    p = subprocess.run(command(args, BIN if argv0 is None else argv0, public),
                       executable=None if EMULATOR else binary,
                       stdin=subprocess.DEVNULL,
                       stdout=kw.pop("stdout", subprocess.PIPE),
                       stderr=subprocess.PIPE, env=env, **kw)
    return Result(p.stdout, p.stderr, p.returncode)


def sh(script, *args, env=None):
    """Runs a shell script with $BIN set to the binary; $1... are args."""
    e = dict(os.environ if env is None else env)
    e["BIN"] = SCRIPT_BIN
    p = subprocess.run(["sh", "-c", script, "sh"] + list(args),
                       stdin=subprocess.DEVNULL, capture_output=True, env=e)
    return Result(p.stdout, p.stderr, p.returncode)


def in_namespace(script, *args):
    """Runs a shell script in a private mount namespace, so that the mounts
    it makes vanish with it."""
    e = dict(os.environ)
    e["BIN"] = SCRIPT_BIN
    p = subprocess.run(["unshare", "-m", "--propagation", "private",
                        "sh", "-c", script, "sh"] + list(args),
                       stdin=subprocess.DEVNULL, capture_output=True, env=e)
    return Result(p.stdout, p.stderr, p.returncode)


_private_mounts = False


def private_mounts():
    """Moves this process, and so every process it starts afterwards, into a
    mount namespace of its own, once: the mounts that its tests make there
    vanish with it and no other process sees them. Linux only, as root, in
    a process that has no other thread."""
    global _private_mounts
    if _private_mounts:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newns, ms_rec, ms_private = 0x20000, 0x4000, 0x40000
    # Without the second call, mounts made here would still propagate to
    # the namespace the process came from, where "/" is often shared.
    if libc.unshare(clone_newns) != 0 or libc.mount(
            b"none", b"/", None, ms_rec | ms_private, None) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "a private mount namespace: " + os.strerror(err))
    _private_mounts = True


def mount(*args):
    """Runs mount(8) with args in this process's own mount namespace."""
    private_mounts()
    subprocess.run(["mount"] + list(args), stdin=subprocess.DEVNULL,
                   check=True)


def unmount(path):
    subprocess.run(["umount", path], stdin=subprocess.DEVNULL, check=True)


def own_tmpfs(test, path, options=""):
    """Mounts a fresh tmpfs over the directory path, root's with mode 0755,
    for the rest of the TestCase test. A test that needs root's links to be
    followed makes its own volume thus, since the volume that holds /tmp or
    the checkout may be one whose owners the walk does not trust (systemd
    mounts /tmp nosuid)."""
    opts = "mode=0755," + options if options else "mode=0755"
    mount("-t", "tmpfs", "-o", opts, "fsh-e2e", path)
    test.addCleanup(unmount, path)


# Who runs the tool, in tests of the runs that have root's powers over files
# and so use the walk: a label, the setpriv(1) arguments that start the tool
# (none for root itself), and the user and group ids it runs as.
Caller = collections.namedtuple("Caller", "label prefix uid gid")

ROOT = Caller("root", [], 0, 0)

# CAP_CHOWN, CAP_DAC_OVERRIDE and CAP_FOWNER, as setpriv(1) names them, and
# as bits of the capability sets in /proc/PID/status.
POWERS = ["chown", "dac_override", "fowner"]
POWER_BITS = 1 << 0 | 1 << 1 | 1 << 3

# The account that holds root's powers in those tests: not root, and not
# nobody, which plays the account that receives the directory and races.
CAPABLE_ACCOUNT = "daemon"


def as_account(name, powers=()):
    """setpriv(1) arguments that start a program as the account name, with
    its own group and no other, and with powers in its inheritable and
    ambient sets, which execve(2) then puts in the program's permitted and
    effective sets: a service started under its own account with systemd's
    AmbientCapabilities=."""
    pw = pwd.getpwnam(name)
    args = ["setpriv", "--reuid=%d" % pw.pw_uid, "--regid=%d" % pw.pw_gid,
            "--clear-groups"]
    if powers:
        caps = ",".join("+" + p for p in powers)
        args += ["--inh-caps=" + caps, "--ambient-caps=" + caps]
    return args


def caller(name, powers=()):
    """The Caller that as_account(name, powers) starts."""
    pw = pwd.getpwnam(name)
    label = name + (" with " + ", ".join(
        "CAP_" + p.upper() for p in powers) if powers else "")
    return Caller(label, as_account(name, powers), pw.pw_uid, pw.pw_gid)


def capable_missing():
    """Why no account can be given root's powers over files here, or None."""
    if not sys.platform.startswith("linux"):
        return "gives an account capabilities, which only Linux has"
    if os.geteuid() != 0:
        return "needs root to start an account with capabilities"
    if not shutil.which("setpriv"):
        return "needs setpriv(1) (util-linux) to start an account " \
            "with capabilities"
    try:
        pwd.getpwnam(CAPABLE_ACCOUNT)
    except KeyError:
        return "needs the account %s to hold capabilities" % CAPABLE_ACCOUNT
    p = subprocess.run(as_account(CAPABLE_ACCOUNT, POWERS) + ["true"],
                       cwd="/", stdin=subprocess.DEVNULL, capture_output=True)
    if p.returncode != 0:
        return ("setpriv cannot give %s ambient capabilities here: %s"
                % (CAPABLE_ACCOUNT, p.stderr.decode(errors="replace").strip()))
    return None


def capable():
    """The caller that holds root's powers over files; see
    capable_missing()."""
    return caller(CAPABLE_ACCOUNT, POWERS)


def callers():
    """Who runs the tool in tests that a run as root and one with root's
    powers over files must both pass: a short name, the Caller, and why it
    cannot run here (or None)."""
    why = capable_missing()
    return [("root", ROOT, None),
            ("capable", None if why else capable(), why)]


def run_by(who, args, cwd, timeout=60):
    """Runs fshelper with args as the Caller who, from the directory cwd,
    with the file-creation mask 022, so that the directories it makes have
    mode 0755."""
    p = subprocess.run(who.prefix + command(args, public=bool(who.prefix)),
                       cwd=cwd, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout,
                       preexec_fn=lambda: os.umask(0o022))
    return Result(p.stdout, p.stderr, p.returncode)


def tree(d):
    """Owner, group and mode of d and of everything in it, by path."""
    seen = []
    for root, dirs, files in os.walk(d):
        for name in sorted(dirs + files):
            st = os.lstat(os.path.join(root, name))
            seen.append((os.path.relpath(os.path.join(root, name), d),
                         st.st_uid, st.st_gid, st.st_mode))
    st = os.lstat(d)
    return [(".", st.st_uid, st.st_gid, st.st_mode)] + sorted(seen)


linux_only = unittest.skipUnless(
    sys.platform.startswith("linux"),
    "compares with GNU df or uses /dev/full, which only Linux has")


def can_mount():
    return os.geteuid() == 0 and shutil.which("unshare") is not None


needs_root = unittest.skipUnless(
    can_mount(),
    "needs root and unshare(1) to mount file systems in a private mount "
    "namespace")


def sanitized():
    """Whether the binary carries a sanitizer runtime."""
    if not os.path.isfile(BIN):
        return False
    with open(BIN, "rb") as f:
        return b"__asan_init" in f.read()


# A sanitizer's runtime makes system calls of its own, which strace would
# count and interrupt too, and its leak check refuses to run under ptrace.
needs_strace = unittest.skipIf(
    not shutil.which("strace") or not sys.platform.startswith("linux")
    or sanitized(),
    "needs strace(1) on Linux and a binary built without sanitizers")


def main():
    if not BIN or not os.access(BIN, os.X_OK):
        sys.exit("usage: %s PATH/TO/fshelper" % sys.argv[0])
    unittest.main(verbosity=2)


# The keys of every fs.disks entry, in their order.
KEYS = ["device", "freeSize", "fileSystem", "fullSize", "mount",
        "advancedInfo"]


def check_listing(test, out):
    """Checks the form of a whole fs.disks listing for a TestCase and returns
    its entries as dicts."""
    test.assertTrue(out.startswith(b"[{") and out.endswith(b"}]"), out[-200:])
    out.decode("utf-8")  # strict: raises on any ill-formed byte
    entries = json.loads(out, object_pairs_hook=lambda kv: kv)
    for e in entries:
        test.assertEqual([k for k, _ in e], KEYS)
    return [dict(e) for e in entries]
