#!/usr/bin/env python3
"""Packs the macOS tool into a tarball that unpacks into a prefix such as
/usr/local: bin/fshelper, share/man/man1/fshelper.1 and the licence in
share/doc/fshelper/LICENSE.

It holds the three files and no entries for their directories: tar run as
root would otherwise give existing directories such as /usr/local/bin the
archive's owner, mode and time.

The archive is the same on every run for the same inputs: fixed order,
owner, modes and time (SOURCE_DATE_EPOCH, or 0), and no name or time in the
gzip header. Python's tarfile is used because the tar of macOS and GNU tar
take different options for that.

Usage: tools/pack-macos.py BINARY MANPAGE LICENSE OUTPUT.tar.gz"""
import gzip
import io
import os
import sys
import tarfile


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    binary, manpage, licence, output = sys.argv[1:]
    mtime = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    entries = [
        ("bin/fshelper", binary, 0o755),
        ("share/man/man1/fshelper.1", manpage, 0o644),
        ("share/doc/fshelper/LICENSE", licence, 0o644),
    ]
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name, source, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode, info.mtime = mode, mtime
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            with open(source, "rb") as f:
                data = f.read()
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    tmp = output + ".tmp"
    with open(tmp, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=0,
                           compresslevel=9) as gz:
            gz.write(raw.getvalue())
    os.replace(tmp, output)
    print("wrote " + output)


main()
