#!/usr/bin/env python3
"""Mounts N small tmpfs file systems under BASE, calling mount(2) directly
(one mount(8) process per mount would take minutes at 10,000). Meant to run
inside a private mount namespace, so the mounts vanish with it.

Usage: mount_many.py N BASE"""
import ctypes
import os
import sys

libc = ctypes.CDLL(None, use_errno=True)
libc.mount.argtypes = [ctypes.c_char_p] * 3 + [ctypes.c_ulong, ctypes.c_char_p]


def mount(source, target, fstype, data):
    if libc.mount(source, target, fstype, 0, data) != 0:
        err = ctypes.get_errno()
        sys.exit("mount %s: %s" % (target.decode(), os.strerror(err)))


def main():
    n, base = int(sys.argv[1]), sys.argv[2].encode()
    os.makedirs(base, exist_ok=True)
    # The directories live on a tmpfs of their own, so nothing touches disk.
    mount(b"bench-base", base, b"tmpfs", b"size=64m")
    for i in range(n):
        d = b"%s/m%05d" % (base, i)
        os.mkdir(d)
        mount(b"bench%d" % i, d, b"tmpfs", b"size=1m")


if __name__ == "__main__":
    main()
