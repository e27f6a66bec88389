"""fs.disks while other mounts are made and removed. The kernel hands out the
mount table a few kilobytes per read, and each mount point is queried only
after the whole table was read, so one listing mixes several moments. These
tests check what stays true all the same."""
import os
import sys
import tempfile
import unittest

import harness
from harness import check_listing, in_namespace, needs_root

MB = 1 << 20
RUNS = 300
# Seconds after which the churn stops by itself, should the runs never end.
# Under an emulator every run of the tool takes some twenty times as long.
LIMIT = 600 if harness.EMULATOR else 60

# Mount points that the churn mounts and unmounts, with the bytes the kernel
# escapes in its table.
CHURNED = ["c0", "c sp ace", "c\ttab", "c\nnl", "c#hash", "c\\back\\040"]

# Made and removed in a loop until $2 exists: plain mounts, a second mount
# over an existing one, a nested tree detached at once, and a mount point
# that goes away with its mount. It prints "started" after the first round,
# and "stopped" when told to stop, so that every run falls within the churn.
CHURN = r'''
import ctypes, errno, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
base, stop, limit = os.fsencode(sys.argv[1]), sys.argv[2], float(sys.argv[3])
names = [base + b"/" + os.fsencode(n) for n in sys.argv[4:]]
tree = base + b"/tree"

def mount(src, path):
    if libc.mount(src, path, b"tmpfs", 0, b"size=1m") != 0:
        sys.exit("mount: " + os.strerror(ctypes.get_errno()))

def umount(path, flags=0):
    # A run of the tool that queries the path holds the mount for a moment,
    # and a plain unmount fails with EBUSY meanwhile.
    for _ in range(100000):
        if libc.umount2(path, flags) == 0:
            return
        if ctypes.get_errno() != errno.EBUSY:
            break
    sys.exit("umount: " + os.strerror(ctypes.get_errno()))

for n in names:
    os.makedirs(n, exist_ok=True)
deadline = time.monotonic() + limit
for k in range(1000000):
    if os.path.exists(stop) or time.monotonic() > deadline:
        break
    os.makedirs(names[0], exist_ok=True)
    for i, n in enumerate(names):
        mount(b"fsh-churn-%d" % i, n)
    mount(b"fsh-churn-over", names[0])
    mount(b"fsh-churn-tree", tree)
    os.mkdir(tree + b"/in")
    mount(b"fsh-churn-in", tree + b"/in")
    umount(names[0])
    # MNT_DETACH, as umount -l does; the nested mount goes with its parent.
    umount(tree, 2)
    for i, n in enumerate(names):
        umount(n, 2 if i % 2 else 0)
    # A mount point that no longer exists cannot be queried at all.
    os.rmdir(names[0])
    if k == 0:
        print("started", flush=True)
print("stopped" if os.path.exists(stop) else "ran out of time")
'''

SCRIPT = r'''
OUT=$1 base=$2 runs=$3 py=$4 churn=$5 limit=$6; shift 6
set -e
mkdir "$base/st able" "$base/st#ab" "$base/tree"
mount -t tmpfs -o size=4m "fsh-stable 1" "$base/st able"
mkdir "$base/st able/in\\ner"
mount -t tmpfs -o size=4m fsh-stable-2 "$base/st able/in\\ner"
mount -t tmpfs -o size=4m fsh-stable-3 "$base/st#ab"
"$BIN" fs.disks >"$OUT/before"
"$py" -c "$churn" "$base" "$OUT/stop" "$limit" "$@" >"$OUT/churn" &
n=0
until [ -s "$OUT/churn" ]; do
  n=$((n+1)); [ $n -le 1000 ]; sleep 0.01
done
set +e
i=0
while [ $i -lt "$runs" ]; do
  "$BIN" fs.disks >"$OUT/$i" 2>"$OUT/$i.err"; echo $? >"$OUT/$i.rc"
  i=$((i+1))
done
touch "$OUT/stop"
wait $!
'''


def names(entries):
    return [(e["device"], e["fileSystem"], e["mount"], e["advancedInfo"])
            for e in entries]


def churn(e):
    return e["device"].startswith("fsh-churn-")


def read(d, name):
    with open(os.path.join(d, name), "rb") as f:
        return f.read()


class ChurnTest(unittest.TestCase):
    @needs_root
    def test_listing_stays_whole_while_mounts_change(self):
        with tempfile.TemporaryDirectory() as d, \
                tempfile.TemporaryDirectory() as out:
            r = in_namespace(SCRIPT, out, d, str(RUNS), sys.executable, CHURN,
                             str(LIMIT), *CHURNED)
            self.assertEqual((r.err, r.rc), (b"", 0))
            self.assertEqual(read(out, "churn"), b"started\nstopped\n")
            before = check_listing(self, read(out, "before"))
            stable = [e for e in before if e["mount"].startswith(d + "/")]
            self.assertEqual(stable, [
                {"device": dev, "freeSize": 4 * MB, "fileSystem": "tmpfs",
                 "fullSize": 4 * MB, "mount": d + "/" + m,
                 "advancedInfo": "rw"}
                for dev, m in [("fsh-stable 1", "st able"),
                               ("fsh-stable-2", "st able/in\\ner"),
                               ("fsh-stable-3", "st#ab")]])
            made = {("fsh-churn-%d" % i, d + "/" + n)
                    for i, n in enumerate(CHURNED)}
            made |= {("fsh-churn-over", d + "/c0"),
                     ("fsh-churn-tree", d + "/tree"),
                     ("fsh-churn-in", d + "/tree/in")}
            for i in range(RUNS):
                run = str(i)
                self.assertEqual((read(out, run + ".err"),
                                  read(out, run + ".rc")), (b"", b"0\n"), i)
                entries = check_listing(self, read(out, run))
                churned = [e for e in entries if churn(e)]
                # A churned mount may be there or not, and may even be listed
                # twice when it was remade between two reads of the table.
                # Its sizes are those of whatever the path reached when it
                # was queried: its own, the file system under it, or 0.
                for e in churned:
                    self.assertIn((e["device"], e["mount"]), made)
                    self.assertEqual((e["fileSystem"], e["advancedInfo"]),
                                     ("tmpfs", "rw"))
                # Every mount that stays is listed once, in its place, and
                # the ones made here keep their exact sizes.
                rest = [e for e in entries if not churn(e)]
                self.assertEqual(names(rest), names(before), i)
                self.assertEqual(
                    [e for e in rest if e["mount"].startswith(d + "/")],
                    stable, i)


if __name__ == "__main__":
    harness.main()
