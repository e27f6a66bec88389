"""Shared helpers for the end-to-end tests: run the built binary and compare
exact standard output, standard error and exit status.

Each test file is run as `python3 FILE.py PATH/TO/fshelper`. A binary for
another CPU runs under the emulator that FSHELPER_EMULATOR names, as a list
of words separated by semicolons (as CMake writes it): qemu's user-mode
emulator, which takes -0 for the program's argument zero."""
import atexit
import json
import os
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
    argument zero, which run() alone can do for a native binary. With public,
    the copy of the binary that every user can reach is started in its
    place, for runs that drop root; argument zero still names the binary."""
    binary = public_bin() if public else BIN
    if EMULATOR:
        return EMULATOR + ["-0", BIN if argv0 is None else argv0, binary] + \
            list(args)
    return [BIN if argv0 is None else argv0] + list(args)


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
    starts it under the emulator exactly as command() does."""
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
    p = subprocess.run(command(args, argv0, public),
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
