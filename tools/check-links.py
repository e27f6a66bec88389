#!/usr/bin/env python3
"""Checks the links between the project's documents, so that moving a
section or renaming a heading cannot leave a reader at a dead end.

For every Markdown file that git tracks, each relative link, inline
([text](target)) or by reference ([name]: target), must name a file or
directory that exists, and a "#anchor" in it must be the GitHub slug of a
heading of the Markdown file it points to (the file itself for a bare
"#anchor"). Links with a scheme (https:, mailto:) are left alone, and so
is whatever stands in code spans and code blocks. The manual page source
is checked too: every document of the repository that it names (such as
doc/security.md) must exist, since an installed page cannot link.

Prints one line per broken link, FILE:LINE: TARGET: WHY, and exits with
status 1 if there is any.

Usage: tools/check-links.py [FILE...]   (default: every tracked *.md)"""
import os
import re
import subprocess
import sys
import unicodedata

INLINE = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*(<[^>]*>|\S+)", re.M)
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
MAN_DOCUMENT = re.compile(r"\b((?:doc|tools|fuzz|bench|tests)/[\w./-]*\w\.md|[A-Z]+\.md)\b")


def prose_lines(path):
    """Yields (line number, text) of the lines outside code blocks, with
    code spans blanked out."""
    fence = None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            m = FENCE.match(line)
            if fence:
                if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                    fence = None
                continue
            if m:
                fence = m.group(1)
                continue
            yield number, re.sub(r"(`+)(?:(?!\1).)+?\1", lambda s: " " * len(s.group(0)), line)


def slug(text):
    """The anchor that GitHub gives a heading: the text without markup,
    lower case, with every character but letters, digits, blanks, "-" and
    "_" taken out and each blank made a "-"."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("`", "").replace("*", "")
    text = re.sub(r"<[^>]+>", "", text).lower()
    kept = []
    for c in text:
        if c in " -_" or unicodedata.category(c)[0] in "LN":
            kept.append("-" if c == " " else c)
    return "".join(kept)


anchors_of = {}


def anchors(path):
    if path not in anchors_of:
        seen = {}
        found = set()
        for _, line in prose_lines(path):
            m = HEADING.match(line)
            if not m:
                continue
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else f"{base}-{n}")
        anchors_of[path] = found
    return anchors_of[path]


def check_target(source, target):
    """Returns why TARGET, linked from SOURCE, is broken, or None."""
    if target.startswith("<") and target.endswith(">"):
        target = target[1:-1]
    if SCHEME.match(target):
        return None
    name, _, anchor = target.partition("#")
    if name:
        if name.startswith("/"):
            return "absolute paths do not work on every viewer"
        path = os.path.normpath(os.path.join(os.path.dirname(source), name))
        if not os.path.exists(path):
            return "no such file"
    else:
        path = source
    if anchor:
        if not path.endswith(".md") or os.path.isdir(path):
            return "an anchor in something that is not a Markdown file"
        if anchor not in anchors(path):
            return f"no heading with the anchor #{anchor} in {path}"
    return None


def blocks(path):
    """Yields (first line number, text) of each run of prose lines, since
    the text of a link may go on over a line break."""
    start, text, last = None, [], None
    for number, line in prose_lines(path):
        if not line.strip() or number != (last or 0) + 1:
            if text:
                yield start, "\n".join(text)
            start, text = None, []
        if line.strip():
            if start is None:
                start = number
            text.append(line)
        last = number
    if text:
        yield start, "\n".join(text)


def check_markdown(path):
    broken = []
    for start, text in blocks(path):
        found = [(m.start(), m.group(1)) for m in INLINE.finditer(text)]
        found += [(m.start(), m.group(1)) for m in REFERENCE.finditer(text)]
        for offset, target in sorted(found):
            why = check_target(path, target)
            if why:
                number = start + text.count("\n", 0, offset)
                broken.append(f"{path}:{number}: {target}: {why}")
    return broken


def check_manual(path):
    broken = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            for m in MAN_DOCUMENT.finditer(line.replace("\\-", "-")):
                if not os.path.exists(m.group(1)):
                    broken.append(f"{path}:{number}: {m.group(1)}: no such file")
    return broken


def main(argv):
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                         capture_output=True, text=True).stdout.strip()
    os.chdir(top)
    files = argv[1:] or subprocess.run(
        ["git", "ls-files", "*.md", "doc/*.1.in"], check=True,
        capture_output=True, text=True).stdout.split()
    broken = []
    checked = 0
    for path in files:
        if path.endswith(".md"):
            broken += check_markdown(path)
        else:
            broken += check_manual(path)
        checked += 1
    for line in broken:
        print(line)
    if broken:
        print(f"check-links: {len(broken)} broken links", file=sys.stderr)
        return 1
    print(f"check-links: the links of {checked} files lead where they say")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
