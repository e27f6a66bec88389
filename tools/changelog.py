#!/usr/bin/env python3
"""Reads CHANGELOG.md, the one place where release notes are written, and
gives what other places need from it.

  changelog.py date VERSION       the release date of VERSION (YYYY-MM-DD)
  changelog.py notes VERSION      the section of VERSION, as Markdown
  changelog.py debian MAINTAINER  every release as a Debian changelog

A release is a heading "## [VERSION] - YYYY-MM-DD"; an "Unreleased" heading
is no release and is left out. Within a release, "### Kind" headings group
list items that start with "- " and may go on over indented lines.

The Debian changelog is dated by the releases alone, never by the day it
is made, so that the package is the same on every build; releases of the
same day follow each other by a minute. Its items are
plain text: code in backquotes is quoted when it holds a blank and left bare
otherwise, and each item is prefixed by its kind.

Usage: tools/changelog.py [--file CHANGELOG.md] date|notes|debian ARGUMENT"""
import datetime
import email.utils
import os
import re
import sys
import textwrap

RELEASE = re.compile(r"^## \[?([^\]\s]+)\]? - (\d{4}-\d{2}-\d{2})\s*$")


class Release:
    def __init__(self, version, date):
        self.version, self.date = version, date
        self.lines = []  # the Markdown body, without the heading

    def items(self):
        """(kind, text) for each list item, its lines joined."""
        kind, items = None, []
        for line in self.lines:
            if line.startswith("### "):
                kind = line[4:].strip()
            elif line.startswith("- "):
                if kind is None:
                    fail("%s: a list item before any \"### \" heading"
                         % self.version)
                items.append([kind, line[2:].strip()])
            elif line.strip() and items and line.startswith(" "):
                items[-1][1] += " " + line.strip()
            elif line.strip():
                fail("%s: cannot place the line %r" % (self.version, line))
        return [tuple(i) for i in items]


def fail(message):
    sys.exit("changelog.py: " + message)


def parse(path):
    releases = []
    current = None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("## "):
                m = RELEASE.match(line)
                if m:
                    datetime.date.fromisoformat(m.group(2))
                    current = Release(m.group(1), m.group(2))
                    releases.append(current)
                elif line.lower().startswith(("## [unreleased]",
                                              "## unreleased")):
                    current = None
                else:
                    fail("%s: a heading that is no release: %r" % (path, line))
            elif current is not None:
                current.lines.append(line)
    if not releases:
        fail(path + ": no release")
    return releases


def find(releases, version):
    for r in releases:
        if r.version == version:
            return r
    fail("no release %s in the changelog" % version)


def notes(release):
    lines = list(release.lines)
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return "\n".join(lines) + "\n"


def plain_code(match):
    """Code in plain text: a phrase is quoted so that it stays one, a word
    needs nothing."""
    code = match.group(1)
    return '"%s"' % code if " " in code else code


def debian(releases, maintainer):
    if not re.fullmatch(r"[^<>]+ <[^<>@\s]+@[^<>@\s]+>", maintainer):
        fail("the maintainer %r is not of the form \"Name <address>\""
             % maintainer)
    # Keep a Changelog gives days only, but Debian wants every entry later
    # than the one below it; releases of the same day are a minute apart.
    stamps = {}
    last = None
    for r in reversed(releases):
        day = datetime.datetime.fromisoformat(r.date).replace(
            tzinfo=datetime.timezone.utc)
        if last is not None and day < last.replace(hour=0, minute=0):
            fail("%s is dated before the release below it" % r.version)
        if last is not None and day <= last:
            day = last + datetime.timedelta(minutes=1)
        stamps[r.version] = last = day
    out = []
    for r in releases:
        out.append("fshelper (%s) unstable; urgency=medium" % r.version)
        out.append("")
        for kind, text in r.items():
            text = re.sub(r"`([^`]*)`", plain_code, text)
            out.extend(textwrap.wrap(
                "%s: %s" % (kind, text), width=78, initial_indent="  * ",
                subsequent_indent="    ", break_on_hyphens=False,
                break_long_words=False))
        out.append("")
        out.append(" -- %s  %s" % (maintainer,
                                     email.utils.format_datetime(
                                         stamps[r.version])))
        out.append("")
    return "\n".join(out[:-1]) + "\n"


def main():
    args = sys.argv[1:]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "CHANGELOG.md")
    if len(args) == 4 and args[0] == "--file":
        path = args[1]
        args = args[2:]
    if len(args) != 2 or args[0] not in ("date", "notes", "debian"):
        sys.exit(__doc__.strip().splitlines()[-1])
    releases = parse(path)
    command, argument = args
    if command == "date":
        sys.stdout.write(find(releases, argument).date + "\n")
    elif command == "notes":
        sys.stdout.write(notes(find(releases, argument)))
    else:
        sys.stdout.write(debian(releases, argument))


main()
