"""The front end: help listing, option messages, usage texts and exit
statuses, byte for byte."""
import unittest

import harness
from harness import run

LISTING = (
    b"Commands:\n"
    b"\n"
    b"fs.disks Return all partitions\n"
    b"  -all\n"
    b"    \tReturn all disks (eg memory)\n"
    b"\n"
    b"fs.ensureDirWritable Ensure dir exists and writable for user\n"
    b"  -path string\n"
    b"    \tDirectory path\n"
    b"  -username string\n"
    b"    \tDirectory owner\n"
    b"\n"
    b"fs.usage Return filesystem usage info\n"
    b"  -dirPath string\n"
    b"    \tFilesystem path\n"
    b"\n")


def help_for(argv0):
    return b"Usage: " + argv0 + b" COMMAND [ARGUMENTS]\n" + LISTING


DISKS_USAGE = b"Usage of fs.disks:\n  -all\n    \tReturn all disks (eg memory)\n"
ENSURE_USAGE = (b"Usage of fs.ensureDirWritable:\n"
                b"  -path string\n    \tDirectory path\n"
                b"  -username string\n    \tDirectory owner\n")
USAGE_USAGE = b"Usage of fs.usage:\n  -dirPath string\n    \tFilesystem path\n"

# name, arguments, standard error, exit status. Standard output is always
# empty.
CASES = [
    ("unknown option", ["fs.usage", "-x"],
     b"flag provided but not defined: -x\n" + USAGE_USAGE, 2),
    ("bad bool", ["fs.disks", "-all=yes"],
     b'invalid boolean value "yes" for -all: parse error\n' + DISKS_USAGE, 2),
    ("empty bool", ["fs.disks", "-all="],
     b'invalid boolean value "" for -all: parse error\n' + DISKS_USAGE, 2),
    ("bool value quoted", ["fs.disks", b"-all=a\"\tb\xe2\x80\xa8\xff"],
     b'invalid boolean value "a\\"\\tb\\u2028\\xff" for -all: parse error\n'
     + DISKS_USAGE, 2),
    ("missing value", ["fs.ensureDirWritable", "-path"],
     b"flag needs an argument: -path\n" + ENSURE_USAGE, 2),
    ("bad syntax", ["fs.usage", "---dirPath"],
     b"bad flag syntax: ---dirPath\n" + USAGE_USAGE, 2),
    ("bad syntax =", ["fs.usage", "-=x"],
     b"bad flag syntax: -=x\n" + USAGE_USAGE, 2),
    ("uppercase H", ["fs.disks", "-H"],
     b"flag provided but not defined: -H\n" + DISKS_USAGE, 2),
    ("error after valid options", ["fs.usage", "-dirPath", "/", "-y"],
     b"flag provided but not defined: -y\n" + USAGE_USAGE, 2),
    ("-h", ["fs.disks", "-h"], DISKS_USAGE, 0),
    ("--help", ["fs.ensureDirWritable", "--help"], ENSURE_USAGE, 0),
    ("-help=x", ["fs.usage", "-help=x"], USAGE_USAGE, 0),
    ("help after valid option", ["fs.usage", "-dirPath", "/", "-h"],
     USAGE_USAGE, 0),
]

# Command words that name no command all give the listing and status 0.
NO_COMMAND = [
    [], [""], ["FS.USAGE"], ["fs.disk"], ["fs.usage "], ["-h"], ["--help"],
    ["help"], ["nope", "---x", "-=", "-dirPath"],
]


class CliTest(unittest.TestCase):
    def test_option_table(self):
        for name, args, err, rc in CASES:
            with self.subTest(name):
                r = run(args)
                self.assertEqual((r.out, r.err, r.rc), (b"", err, rc))

    def test_help_listing(self):
        for args in NO_COMMAND:
            with self.subTest(args=args):
                r = run(args, argv0="./tool")
                self.assertEqual((r.out, r.err, r.rc),
                                 (b"", help_for(b"./tool"), 0))

    def test_listing_shows_argument_zero_unchanged(self):
        for argv0 in [b"/usr/local/bin/fshelper", b"odd name\t%s"]:
            r = run([], argv0=argv0)
            self.assertEqual(r.err, help_for(argv0))

    def test_failed_command_panics(self):
        r = run(["fs.usage"])
        self.assertEqual(r.out, b"")
        self.assertEqual(r.rc, 2)
        first, _, trace = r.err.partition(b"\n")
        self.assertEqual(first, b"panic: no such file or directory")
        self.assertIn(b"fs.usage", trace)

    def test_word_ends_parsing(self):
        # "x" ends parsing, so -dirPath is never seen.
        r = run(["fs.usage", "x", "-dirPath", "/"])
        self.assertEqual(r.err.split(b"\n")[0],
                         b"panic: no such file or directory")
        self.assertEqual((r.out, r.rc), (b"", 2))


if __name__ == "__main__":
    harness.main()
