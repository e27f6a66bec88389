"""fs.usage against real file systems."""
import os
import re
import subprocess
import tempfile
import unittest

import harness
from harness import in_namespace, linux_only, needs_root, run

JSON = re.compile(rb'\{"freeSize":(0|[1-9][0-9]*),"fullSize":(0|[1-9][0-9]*)\}')


def df(path):
    out = subprocess.run(["df", "-B1", "--output=size,avail", path],
                         capture_output=True, check=True).stdout
    size, avail = out.split(b"\n")[1].split()
    return int(avail), int(size)


class UsageTest(unittest.TestCase):
    def check_ok(self, r):
        self.assertEqual((r.err, r.rc), (b"", 0))
        m = JSON.fullmatch(r.out)
        self.assertIsNotNone(m, r.out)
        return int(m.group(1)), int(m.group(2))

    @linux_only
    def test_root_matches_df(self):
        free, full = self.check_ok(run(["fs.usage", "-dirPath", "/"]))
        self.assertEqual(full, df("/")[1])
        # Free space moves while tests run; allow a little drift.
        self.assertLess(abs(free - df("/")[0]), 64 << 20)

    def test_file_and_dir_on_same_fs(self):
        with tempfile.TemporaryDirectory() as d:
            f = os.path.join(d, "file")
            open(f, "w").close()
            a = self.check_ok(run(["fs.usage", "-dirPath", d]))
            b = self.check_ok(run(["fs.usage", "--dirPath=" + f]))
            self.assertEqual(a[1], b[1])

    def test_failures_name_no_path(self):
        for args, text in [
            (["fs.usage"], b"no such file or directory"),
            (["fs.usage", "-dirPath="], b"no such file or directory"),
            (["fs.usage", "-dirPath", "/nonexistent/a"],
             b"no such file or directory"),
            (["fs.usage", "/tmp"], b"no such file or directory"),
            (["fs.usage", "-dirPath", "/etc/passwd/x"], b"not a directory"),
        ]:
            with self.subTest(args=args):
                r = run(args)
                self.assertEqual(r.out, b"")
                self.assertEqual(r.rc, 2)
                self.assertEqual(r.err.split(b"\n")[0], b"panic: " + text)

    @linux_only
    def test_write_failure_is_reported(self):
        with open("/dev/full", "wb") as full:
            r = run(["fs.usage", "-dirPath", "/"], stdout=full)
        self.assertEqual(r.rc, 2)
        self.assertEqual(r.err.split(b"\n")[0],
                         b"panic: write /dev/stdout: no space left on device")

    @needs_root
    def test_tmpfs_of_known_size(self):
        with tempfile.TemporaryDirectory() as d:
            r = in_namespace(
                'mount -t tmpfs -o size=8m tmpfs "$1" && '
                'head -c 1048576 /dev/zero > "$1/f" && '
                '"$BIN" fs.usage -dirPath "$1" && echo && '
                'df -B1 --output=size,avail "$1" | tail -n 1', d)
            self.assertEqual((r.err, r.rc), (b"", 0))
            json, dfline = r.out.split(b"\n")[:2]
            size, avail = (int(x) for x in dfline.split())
            self.assertEqual(json, b'{"freeSize":%d,"fullSize":%d}'
                             % (7 << 20, 8 << 20))
            self.assertEqual((size, avail), (8 << 20, 7 << 20))


if __name__ == "__main__":
    harness.main()
