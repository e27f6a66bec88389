"""fs.disks against real mount tables. The mounts are made in a private mount
namespace, where they exist only for the test, on directories whose names
carry the bytes that a mount table and the JSON writer must get right."""
import os
import re
import sys
import tempfile
import unittest

import harness
from harness import check_listing, in_namespace, needs_root, run

MB = 1 << 20

# Directory names and how each is written inside a JSON string.
NAMES = [
    (b"sp ace", b"sp ace"),
    (b"t\tab", b"t\\tab"),
    (b"new\nline", b"new\\nline"),
    (b"back\\slash", b"back\\\\slash"),
    # A backslash that the kernel writes as \134, followed by what looks
    # like another escape: decoded once, never twice.
    (b"oct\\040", b"oct\\\\040"),
    (b'quo"te', b'quo\\"te'),
    (b"lt<gt>amp&", b"lt\\u003cgt\\u003eamp\\u0026"),
    (b"hash#", b"hash#"),
    ("ls\u2028".encode(), b"ls\\u2028"),
    ("\u00e9".encode(), "\u00e9".encode()),
    (b"ff\xff", b"ff\\ufffd"),
    (b"sur\xed\xa0\x80", b"sur\\ufffd\\ufffd\\ufffd"),
]

# Mount sources, which the kernel escapes like names and also escapes '#'.
SOURCES = [
    (b"fsh src 1", b"fsh src 1"),
    (b"fsh#src\t2", b"fsh#src\\t2"),
    (b"fsh\\src\n3", b"fsh\\\\src\\n3"),
    (b'fsh<&>"4', b'fsh\\u003c\\u0026\\u003e\\"4'),
    (b"fsh\xff\xed\xa0\x80", b"fsh\\ufffd\\ufffd\\ufffd\\ufffd"),
    (b"", b""),
]

# Runs after the setup script inside the namespace: both forms of the
# command, each with its output, errors and status in files under $OUT.
RUN_BOTH = r'''
set +e
"$BIN" fs.disks >"$OUT/plain" 2>"$OUT/plain.err"; echo $? >"$OUT/plain.rc"
"$BIN" fs.disks -all >"$OUT/all" 2>"$OUT/all.err"; echo $? >"$OUT/all.rc"
'''


def element(device, size, fstype, mount, opts, free=None):
    """The exact JSON text of one entry; the texts are already escaped."""
    return (b'{"device":"%s","freeSize":%d,"fileSystem":"%s","fullSize":%d,'
            b'"mount":"%s","advancedInfo":"%s"}'
            % (device, size if free is None else free, fstype, size, mount,
               opts))


class DisksTest(unittest.TestCase):
    def run_in_namespace(self, setup, *args):
        """Runs setup in a private mount namespace with $OUT and the args,
        then fs.disks and fs.disks -all there. Checks that both succeeded
        and agree but for free sizes, and returns both outputs."""
        with tempfile.TemporaryDirectory() as out:
            r = in_namespace('OUT=$1; shift\nset -e\n' + setup + RUN_BOTH,
                             out, *args)
            self.assertEqual((r.err, r.rc), (b"", 0))
            res = {}
            for name in ["plain", "all"]:
                with open(os.path.join(out, name), "rb") as f:
                    stdout = f.read()
                with open(os.path.join(out, name + ".err"), "rb") as f:
                    stderr = f.read()
                with open(os.path.join(out, name + ".rc"), "rb") as f:
                    rc = int(f.read())
                self.assertEqual((stderr, rc), (b"", 0), name)
                res[name] = stdout
        self.assertEqual(same_but_free(res["plain"]), same_but_free(res["all"]))
        return res["plain"], res["all"]

    def assert_in_order(self, outs, elements):
        for out in outs:
            at = -1
            for el in elements:
                i = out.find(el)
                self.assertGreater(i, at, el)
                at = i

    def test_lists_the_root_file_system(self):
        r = run(["fs.disks"])
        self.assertEqual((r.err, r.rc), (b"", 0))
        entries = check_listing(self, r.out)
        self.assertIn("/", [e["mount"] for e in entries])
        r2 = run(["fs.disks", "-all"])
        self.assertEqual((r2.err, r2.rc), (b"", 0))
        self.assertEqual(same_but_free(r.out), same_but_free(r2.out))

    @needs_root
    def test_exact_entries(self):
        with tempfile.TemporaryDirectory() as d:
            base = d.encode()
            plain, all_ = self.run_in_namespace(
                r'''
base=$1 nnames=$2; shift 2
i=0
while [ $i -lt "$nnames" ]; do
  i=$((i+1))
  mkdir "$base/$1"
  mount -t tmpfs -o size=4m "fsh-name-$i" "$base/$1"
  shift
done
i=0
for src do
  i=$((i+1))
  mkdir "$base/src$i"
  mount -t tmpfs -o size=4m "$src" "$base/src$i"
done
mkdir "$base/ro" "$base/sync" "$base/fs" "$base/bind" "$base/bindro"
mount -t tmpfs -o size=4m,ro,nosuid,nodev,noexec,noatime fsh-ro "$base/ro"
mount -t tmpfs -o size=4m,sync fsh-sync "$base/sync"
mount -t tmpfs -o size=8m fsh-fs "$base/fs"
mkdir "$base/fs/sub"
mount --bind "$base/fs/sub" "$base/bind"
mount --bind "$base/fs" "$base/bindro"
mount -o remount,bind,ro "$base/bindro"
''', base, str(len(NAMES)), *[n for n, _ in NAMES],
                *[s for s, _ in SOURCES])
            want = [element(b"fsh-name-%d" % (i + 1), 4 * MB, b"tmpfs",
                            base + b"/" + esc, b"rw")
                    for i, (_, esc) in enumerate(NAMES)]
            want += [element(esc, 4 * MB, b"tmpfs", base + b"/src%d" % (i + 1),
                             b"rw")
                     for i, (_, esc) in enumerate(SOURCES)]
            want += [
                element(b"fsh-ro", 4 * MB, b"tmpfs", base + b"/ro",
                        b"ro,noexec,nosuid,noatime,nodev"),
                element(b"fsh-sync", 4 * MB, b"tmpfs", base + b"/sync",
                        b"rw,sync"),
                element(b"fsh-fs", 8 * MB, b"tmpfs", base + b"/fs", b"rw"),
                element(b"fsh-fs", 8 * MB, b"tmpfs", base + b"/bind", b"rw"),
                # Read-only for this mount only, not for the file system.
                element(b"fsh-fs", 8 * MB, b"tmpfs", base + b"/bindro",
                        b"ro"),
            ]
            self.assert_in_order([plain, all_], want)
            mounts = [e["mount"] for e in check_listing(self, plain)]
            self.assertEqual(len([m for m in mounts if m.startswith(d + "/")]),
                             len(want))

    @needs_root
    def test_sizes_come_from_the_mount_point_path(self):
        with tempfile.TemporaryDirectory() as d:
            base = d.encode()
            plain, all_ = self.run_in_namespace(
                r'''
mkdir "$1/stack" "$1/x"
mount -t tmpfs -o size=4m fsh-under "$1/stack"
mount -t tmpfs -o size=8m fsh-over "$1/stack"
mount -t tmpfs -o size=4m fsh-x "$1/x"
mkdir "$1/x/a"
mount -t tmpfs -o size=4m fsh-hidden "$1/x/a"
mount -t tmpfs -o size=2m fsh-cover "$1/x"
''', base)
            want = [
                # Both entries reach the upper file system by their path.
                element(b"fsh-under", 8 * MB, b"tmpfs", base + b"/stack",
                        b"rw"),
                element(b"fsh-over", 8 * MB, b"tmpfs", base + b"/stack",
                        b"rw"),
                element(b"fsh-x", 2 * MB, b"tmpfs", base + b"/x", b"rw"),
                # Covered: its mount point no longer exists, so it cannot be
                # queried, and it is still listed.
                element(b"fsh-hidden", 0, b"tmpfs", base + b"/x/a", b"rw"),
                element(b"fsh-cover", 2 * MB, b"tmpfs", base + b"/x", b"rw"),
            ]
            self.assert_in_order([plain, all_], want)

    @needs_root
    def test_sizes_of_a_file_system_holding_data(self):
        # An empty file system has free equal to total, which would hide a
        # swap of the two; one megabyte of data in a 4 MiB tmpfs tells them
        # apart.
        statvfs = (
            "import os, sys\n"
            "s = os.statvfs(sys.argv[1])\n"
            "print(s.f_frsize or s.f_bsize, s.f_blocks, s.f_bavail)\n")
        with tempfile.TemporaryDirectory() as d, \
                tempfile.TemporaryDirectory() as facts:
            base = d.encode()
            plain, all_ = self.run_in_namespace(
                r'''
mkdir "$1/data"
mount -t tmpfs -o size=4m fsh-data "$1/data"
head -c 1048576 /dev/zero >"$1/data/fill"
"$2" -c "$3" "$1/data" >"$4/statvfs"
''', base, sys.executable, statvfs, facts)
            with open(os.path.join(facts, "statvfs")) as f:
                unit, blocks, avail = map(int, f.read().split())
        full, free = unit * blocks, unit * avail
        self.assertEqual(full, 4 * MB)
        self.assertLess(free, full - MB + 1)
        self.assertGreater(free, 0)
        self.assert_in_order(
            [plain, all_],
            [element(b"fsh-data", full, b"tmpfs", base + b"/data", b"rw",
                     free=free)])

    @needs_root
    def test_thousands_of_mounts_all_listed_in_order(self):
        n = 3000
        # mount(8) rereads the growing table each time; the system call
        # alone keeps the setup short.
        mount_many = (
            "import ctypes, os, sys\n"
            "libc = ctypes.CDLL(None, use_errno=True)\n"
            "base = sys.argv[1].encode()\n"
            "for i in range(int(sys.argv[2])):\n"
            "    d = base + b'/%d' % i\n"
            "    os.mkdir(d)\n"
            "    if libc.mount(b'fsh-many-%d' % i, d, b'tmpfs', 0,\n"
            "                  b'size=1m') != 0:\n"
            "        sys.exit(os.strerror(ctypes.get_errno()))\n")
        with tempfile.TemporaryDirectory() as d:
            plain, _ = self.run_in_namespace(
                '"$1" -c "$2" "$3" "$4"\n', sys.executable, mount_many, d,
                str(n))
            entries = check_listing(self, plain)
            ours = [e for e in entries if e["device"].startswith("fsh-many-")]
            self.assertEqual(ours, [
                {"device": "fsh-many-%d" % i, "freeSize": MB,
                 "fileSystem": "tmpfs", "fullSize": MB,
                 "mount": "%s/%d" % (d, i), "advancedInfo": "rw"}
                for i in range(n)])

    @needs_root
    def test_unreadable_mount_table(self):
        # The tool is run with exec, so that /proc/$$ is its own directory.
        cases = [
            # An empty /proc that links to every file of the process's own
            # directory but the mount table: sanitizer runtimes read the
            # others.
            ("no such file or directory", r'''
mount -t proc proc "$1"
mount -t tmpfs fsh-noproc /proc
mkdir /proc/$$
ln -s $$ /proc/self
for f in "$1/$$"/*; do ln -s "$f" /proc/$$/; done
rm /proc/$$/mountinfo
'''),
            # Opens, but every read fails.
            ("input/output error",
             "mount --bind /proc/$$/mem /proc/$$/mountinfo\n"),
        ]
        for text, setup in cases:
            with self.subTest(text), tempfile.TemporaryDirectory() as d:
                r = in_namespace("set -e\n" + setup + 'exec "$BIN" fs.disks',
                                 d)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.rc, 2)
                self.assertEqual(r.err.split(b"\n")[0],
                                 b"panic: " + text.encode())


def same_but_free(out):
    """The listing with the free sizes blanked: they move between two runs
    on a busy file system."""
    return re.sub(rb'"freeSize":[0-9]+', b'"freeSize":_', out)


if __name__ == "__main__":
    harness.main()
