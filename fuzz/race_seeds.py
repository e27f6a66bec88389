#!/usr/bin/env python3
"""Writes the hand-made seeds of the race target into fuzz/corpus/race/:
one for each race shape that the e2e race test and the walk's hook tests
cover, in the input format described at the top of race_fuzz.cc; and the
shapes of trees that stand still which the walk got wrong before, with no
moves, into both fuzz/corpus/race/ and fuzz/corpus/ensure/ (a case alone
is an input of either target).

Usage: fuzz/race_seeds.py [DIRECTORY]  (both kinds go there, if given)

In every seed the working directory fz is root's (0755), as the race
test's arena is; "a" in it stands for the account's home (builder's). The
names are "a" to "e", the only ones a path can have; the attackers' own
are "x", "y" and "z"."""
import os
import sys

OWNERS = {"root": 0, "builder": 1, "other": 2}
MODES = {0o755: 0, 0o700: 2, 0o775: 3, 0o777: 4, 0o1777: 5, 0o1755: 6,
         0o757: 7}
USERS = {"builder": 0, "other": 2, "": 3, "ghost": 5, "root": 6, "big": 7}
TOKENS = {"a": 0, "b": 1, "c": 2, "d": 3, "e": 4, ".": 5, "..": 6}
STEPS = {"look": 0, "relook": 1, "readlink": 2, "open": 3, "mkdir": 4,
         "chown": 5, "open made": 6, "any": 7}
ATTACKERS = {"builder": 0, "other": 1}
OPS = {"rename": 0, "exchange": 1, "remove": 2, "mkdir": 3, "symlink": 4,
       "link": 5, "mkfifo": 6, "chmod": 7, "chgrp": 8, "overnew": 9,
       "open": 10, "ownovernew": 11, "lend": 240}
NAMES = {"a": 0, "b": 1, "c": 2, "d": 3, "e": 4, "x": 5, "y": 6, "z": 7}
MOVE_MODES = {0o755: 0, 0o700: 1, 0o775: 2, 0o777: 3, 0o1777: 4, 0o555: 5,
              0o711: 6, 0o757: 7}


def path(text, start=None):
    """A path or link text as decodePath reads it: relative names, or
    start "top" (MOUNT/fz), "mount" (MOUNT) or "slash" ("/") before
    them."""
    trailing = text.endswith("/") and text.strip("/") != ""
    elems = [e for e in text.split("/") if e]
    h = len(elems)
    assert h <= 7, text
    if start == "top":
        h |= 8
    elif start == "mount":
        h |= 8 | 3 << 4
    elif start == "slash":
        h |= 8 | 3 << 4 | 0x80
    if trailing:
        h |= 0x40
    return bytes([h] + [TOKENS[e] for e in elems])


class Seed:
    """A case and a script. Entries are given by their path from MOUNT
    ("fz/a" in the working directory, "b" beside it), in the order they
    are made; `made` lists the directories the run would make on the tree
    as it stood, in order, for the move operands that name them."""

    def __init__(self, path_text, user="builder", top=("root", 0o755),
                 nosuid=False, start=None):
        self.top, self.user, self.nosuid = top, user, nosuid
        self.path = path(path_text, start)
        self.items, self.dirs, self.made = [], ["fz"], []
        self.moves = []

    def _entry(self, rel, kind, owner, mode=0o755, shared=False, text=b""):
        parent, name = rel.rsplit("/", 1) if "/" in rel else (".", rel)
        where = 0xf0 if parent == "." else self.dirs.index(parent)
        what = "abcde".index(name) | kind << 3
        who = OWNERS[owner] | MODES[mode] << 2 | (0x20 if shared else 0)
        self.items.append(bytes([where, what, who]) + text)
        if kind == 0:
            self.dirs.append(rel)
        return self

    def dir(self, rel, owner, mode=0o755, shared=False):
        return self._entry(rel, 0, owner, mode, shared)

    def link(self, rel, owner, text, start=None):
        return self._entry(rel, 1, owner, text=path(text, start))

    def file(self, rel, owner):
        return self._entry(rel, 3, owner)

    def makes(self, *rels):
        self.made += rels
        return self

    def _operand(self, rel):
        bases = [".", "fz"] + self.dirs[1:] + self.made
        if rel in bases:
            return bytes([bases.index(rel), 8])
        base, name = rel.rsplit("/", 1) if "/" in rel else (".", rel)
        return bytes([bases.index(base), NAMES[name]])

    def move(self, step, nth, who, op, *args, mode=None, text=None,
             group=None, slot=None, undo=False):
        """A move; with undo, taken back at the walk's next step."""
        m = bytes([STEPS[step] | ATTACKERS[who] << 3 | (0x10 if undo else 0),
                   nth - 1, OPS[op]])
        if op == "open":
            m += bytes([slot])
        for a in args:
            m += self._operand(a)
        if mode is not None:
            m += bytes([MOVE_MODES[mode & 0o7777 & ~0o2000] |
                        (8 if mode & 0o2000 else 0)])
        if text is not None:
            m += text
        if group is not None:
            m += bytes([group])
        self.moves.append(m)
        return self

    def encode(self):
        top = OWNERS[self.top[0]] | MODES[self.top[1]] << 2
        if self.nosuid:
            top |= 0xe0
        out = bytes([top, USERS[self.user]]) + self.path
        out += bytes([len(self.items)]) + b"".join(self.items)
        return out + b"".join(self.moves)


def text(t, start=None):
    """A link text of the relative or absolute kinds (family 0)."""
    return bytes([0]) + path(t, start)


def proc_self(which, k=0):
    """A link of the walk's own process (family 6)."""
    return bytes([6, which | k << 3])


def proc_attacker(which, slot=0):
    """A link of the attacker's own process (family 7)."""
    return bytes([7, which | slot << 2])


def home():
    """The arena of the hook tests: fz root's, its home a (builder's) with
    its own directory a/b, root's directory b and file c beside it."""
    return lambda s: (s.dir("fz/a", "builder").dir("fz/a/b", "builder")
                      .dir("fz/b", "root").file("fz/c", "root"))


def seeds():
    out = {}

    def add(name, seed):
        out[name] = seed

    # The e2e race test's shapes: the new last directory swapped for a link
    # to root's file or directory before the hand-over, by rename and by
    # exchange.
    for what, target in [("file", "../c"), ("directory", "../b")]:
        s = Seed("a/e").makes("fz/a/e")
        home()(s)
        s.move("chown", 1, "builder", "rename", "fz/a/e", "fz/a/x")
        s.move("chown", 1, "builder", "symlink", "fz/a/e", text=text(target))
        add("%s-swap" % what, s)
        s = Seed("a/e").makes("fz/a/e")
        home()(s)
        s.move("look", 1, "builder", "symlink", "fz/a/y", text=text(target))
        s.move("chown", 1, "builder", "exchange", "fz/a/e", "fz/a/y")
        add("%s-exchange" % what, s)
    # The new parent moved and replaced by a link to root's tree, whose
    # "keep" (d) must not change hands and whose "fresh" (e) must never be
    # made; at each step of the making.
    for step, nth in [("mkdir", 2), ("open", 2), ("open", 3), ("chown", 1)]:
        for last in ["d", "e"]:
            s = Seed("a/c/" + last).makes("fz/a/c", "fz/a/c/" + last)
            home()(s)
            s.dir("fz/b/d", "root")
            s.move("look", 1, "builder", "symlink", "fz/a/y",
                   text=text("../b"))
            s.move(step, nth, "builder", "exchange", "fz/a/c", "fz/a/y")
            add("parent-replaced-%s-%d-%s" % (step, nth, last), s)
    # Links planted where the walk will look: the account's own to root's
    # directory, and the creation through it.
    for p in ["a/e", "a/e/c/d"]:
        s = Seed(p)
        home()(s)
        s.move("look", 2, "builder", "symlink", "fz/a/e", text=text("../b"))
        add("planted-%s" % p.replace("/", "-"), s)
    # Root's link to its directory in the account's home and in a sticky
    # directory (d, 1777): as the tree stands, and hard-linked there by the
    # account during the run, which the kernel allows only where
    # fs.protected_hardlinks is off.
    for where in ["fz/a", "fz/d"]:
        for p in ["e", "e/c"]:
            rel = where[3:] + "/" + p
            s = Seed(rel)
            home()(s)
            s.dir("fz/d", "root", 0o1777).link("fz/e", "root", "b",
                                               start="top")
            s.move("look", 1, "builder", "link", "fz/e", where + "/e")
            add("hard-link-%s-%s" % (where[3:], p.replace("/", "-")), s)
            s = Seed(rel)
            home()(s)
            s.dir("fz/d", "root", 0o1777).link(where + "/e", "root", "b",
                                               start="top")
            add("root-link-in-%s-%s" % (where[3:], p.replace("/", "-")), s)

    # SwapsDuringTheRunNeverRedirect, with p = a/d: what is moved away and
    # replaced by the account's link to root's directory or file.
    rows = [
        ("chown", 1, "fz/a/d/e", "../../b"),
        ("chown", 1, "fz/a/d/e", "../../c"),
        ("chown", 1, "fz/a/d", "../b"),
        ("open", 2, "fz/a/d/e", "../../b"),
        ("mkdir", 1, "fz/a/d", "../b"),
        ("look", 2, "fz/a/d", "../b"),
    ]
    for i, (step, nth, moved, target) in enumerate(rows):
        s = Seed("a/d/e").makes("fz/a/d/e")
        home()(s)
        s.dir("fz/a/d", "builder")
        s.move(step, nth, "builder", "rename", moved,
               moved.rsplit("/", 1)[0] + "/x")
        s.move(step, nth, "builder", "symlink", moved, text=text(target))
        add("swap-row-%d-%s" % (i + 1, step), s)

    # A link appearing before mkdir: the account's own link to its own
    # directory, for another receiving account.
    s = Seed("a/e", user="other")
    home()(s)
    s.move("mkdir", 1, "builder", "symlink", "fz/a/e", text=text("b"))
    add("link-before-mkdir", s)
    # A dangling link removed before mkdir: home/l-own/dl/../../../x.
    s = Seed("a/c/d/../../../e")
    home()(s)
    s.link("fz/a/c", "builder", "b").link("fz/a/b/d", "builder", "e")
    s.move("mkdir", 1, "builder", "remove", "fz/a/b/d")
    add("dangling-link-removed", s)

    # A directory of the third account renamed over the one the run has
    # just made, where others may write: in root's 0777 working directory,
    # in the account's 0777 home, in a root directory whose group (shared)
    # the third account is in; the new one last and in the middle of the
    # path; by rename and by "over the newest", by exchange, and with a
    # directory that it makes just then. A sticky directory refuses the
    # rename. The walk must refuse the directory.
    over = [
        ("top-0777", ("root", 0o777), None, "e", "fz/e", "fz/d"),
        ("home-0777", ("root", 0o755), ("builder", 0o777, False), "a/e",
         "fz/a/e", "fz/a/d"),
        ("group-0775", ("root", 0o755), ("root", 0o775, True), "a/e",
         "fz/a/e", "fz/a/d"),
        ("sticky", ("root", 0o1777), None, "e", "fz/e", "fz/d"),
    ]
    for name, top, home_dir, p, new, theirs in over:
        for how in ["rename", "overnew", "exchange", "own"]:
            for middle in [False, True]:
                q = p + "/c" if middle else p
                s = Seed(q, top=top).makes(new, *([new + "/c"] if middle
                                                  else []))
                if home_dir:
                    s.dir("fz/a", home_dir[0], home_dir[1], home_dir[2])
                s.dir(theirs, "other", 0o700).file(theirs + "/b", "other")
                # open 1 is the working directory, open 2 the new one.
                if how == "overnew":
                    s.move("open", 2, "other", "overnew", theirs)
                elif how == "own":
                    s.move("open made", 1, "other", "ownovernew", mode=0o777)
                else:
                    s.move("open", 2, "other", how, theirs, new)
                add("over-new-%s-%s%s" % (name, how,
                                          "-middle" if middle else ""), s)
    # The account's own directory renamed over the new one in its own home,
    # where it alone places entries: used, and handed to the receiving
    # account, here the third one.
    s = Seed("a/e", user="other").makes("fz/a/e")
    home()(s)
    s.move("open", 2, "builder", "rename", "fz/a/b", "fz/a/e")
    add("over-new-own-home", s)

    # A link exchanged while read: the account's link to its own directory
    # for one to root's, between the look and the reading of the text.
    s = Seed("a/c/e")
    home()(s)
    s.link("fz/a/c", "builder", "b")
    s.move("readlink", 1, "builder", "rename", "fz/a/c", "fz/a/x")
    s.move("readlink", 1, "builder", "symlink", "fz/a/c", text=text("../b"))
    add("link-exchanged-while-read", s)
    s = Seed("a/c/e")
    home()(s)
    s.link("fz/a/c", "builder", "b")
    s.move("look", 1, "builder", "symlink", "fz/a/y", text=text("../b"))
    s.move("readlink", 1, "builder", "exchange", "fz/a/c", "fz/a/y")
    s.move("relook", 1, "builder", "exchange", "fz/a/c", "fz/a/y")
    add("link-exchanged-between-looks", s)

    # A '..' after a move: the account moves its directory into root's
    # sticky directory (d) just before the walk climbs out of it.
    for p in ["a/b/c/../../e", "a/b/c/.."]:
        s = Seed(p)
        home()(s)
        s.dir("fz/a/b/c", "builder").dir("fz/d", "root", 0o1777)
        s.move("look", 4, "builder", "rename", "fz/a/b/c", "fz/d/c")
        add("dot-dot-after-move%s" % ("-end" if p.endswith("..") else ""), s)

    # Links of /proc: to the walk's own working directory, and to a
    # descriptor that the attacker holds on root's directory.
    s = Seed("a/e/c")
    home()(s)
    s.move("look", 1, "builder", "symlink", "fz/a/e", text=proc_self(4, 1))
    add("proc-self-cwd", s)
    s = Seed("a/e/c")
    home()(s)
    s.move("look", 1, "builder", "open", "fz/b", slot=0)
    s.move("look", 1, "builder", "symlink", "fz/a/e",
           text=proc_attacker(0, 0))
    add("proc-attacker-fd", s)
    # On a volume mounted nosuid, the account's own link in its home.
    s = Seed("a/e/c", nosuid=True)
    home()(s)
    s.move("look", 1, "builder", "symlink", "fz/a/e", text=text("b"))
    add("nosuid-own-link", s)
    # The account makes its 0775 home's group team, between two looks.
    s = Seed("a/c/e")
    home()(s)
    s.link("fz/a/c", "builder", "b")
    s.move("look", 1, "builder", "chmod", "fz/a", mode=0o775)
    s.move("look", 2, "builder", "chgrp", "fz/a", group=1)
    add("group-changed", s)
    # The account makes its directory world-writable just before the walk
    # looks at "." in it, and closes it again at the next step, before the
    # walk reads the link there: the link is one that anyone could have
    # placed.
    s = Seed("a/d/./e/c")
    home()(s)
    s.dir("fz/a/d", "builder").link("fz/a/d/e", "builder", "../b")
    s.move("look", 3, "builder", "chmod", "fz/a/d", mode=0o777, undo=True)
    add("dot-while-open", s)
    # Root (another privileged process) lends the account its directory
    # while the walk looks at "." in it, and takes it back at the next
    # step.
    s = Seed("b/./e/c")
    home()(s)
    s.link("fz/b/e", "root", "../a/b")
    s.move("look", 2, "builder", "lend", "fz/b")
    add("lent-around-dot", s)
    # The account moves its directory to another of its own while the walk
    # waits to read the link in it, whose text climbs: its ".." no longer
    # leads back the way the walk came.
    s = Seed("a/b/d/e/c")
    home()(s)
    s.dir("fz/a/b/d", "builder").link("fz/a/b/d/e", "builder", "../e")
    s.dir("fz/a/c", "builder").dir("fz/a/c/e", "builder")
    s.dir("fz/a/b/e", "builder")
    s.move("readlink", 1, "builder", "rename", "fz/a/b/d", "fz/a/c/d")
    add("text-climbs-after-move", s)
    return out


def still():
    """Trees that stand still, and paths on them, that a walk got wrong."""
    out = {}
    # Root's link followed into a world-writable root directory that holds
    # another link of root's: refused.
    s = Seed("b/c/e")
    s.dir("fz/a", "root", 0o777).link("fz/b", "root", "a")
    s.link("fz/a/c", "root", "../d").dir("fz/d", "root")
    out["root-link-into-open-dir"] = s
    # A '..' above the working directory, the account's home, to root's
    # link beside it: refused.
    s = Seed("../b/e", top=("builder", 0o755))
    s.dir("a", "root").link("b", "root", "a")
    out["dot-dot-above-home"] = s
    # A relative link text that climbs back through the trail: made.
    s = Seed("a/d/e")
    s.dir("fz/a", "builder").dir("fz/a/b", "builder")
    s.link("fz/c", "root", "a/b").link("fz/a/d", "builder", "../c")
    out["text-climbs-back"] = s
    # The same climb to the account's own link in root's directory, which
    # leads to the account's directory: refused, as that link is.
    s = Seed("a/d/e")
    s.dir("fz/a", "builder").dir("fz/a/b", "builder")
    s.link("fz/c", "builder", "a/b").link("fz/a/d", "builder", "../c")
    out["text-climbs-back-to-accounts-link"] = s
    # Root's link to root's directory inside the account's home: the
    # account chose what stands there, so root's link in it, to root's
    # directory, is refused.
    s = Seed("e/c/b")
    s.dir("fz/a", "builder").dir("fz/a/b", "root").dir("fz/d", "root")
    s.link("fz/a/b/c", "root", "../../d").link("fz/e", "root", "a/b")
    out["root-link-through-accounts-dir"] = s
    # Root's link in the account's home to the account's own directory
    # elsewhere, to root's and to a third account's; and on a volume
    # mounted nosuid.
    for name, owner, nosuid in [("own", "builder", False),
                                ("root", "root", False),
                                ("third", "other", False),
                                ("own-nosuid", "builder", True)]:
        s = Seed("a/c/e", nosuid=nosuid)
        s.dir("fz/a", "builder").dir("fz/b", owner)
        s.link("fz/a/c", "root", "../b")
        out["root-link-in-home-to-" + name] = s
    # The account's own link in its 0775 directory, whose group is its
    # private group or another.
    for name, shared in [("private", False), ("shared", True)]:
        s = Seed("a/c/e")
        s.dir("fz/a", "builder", 0o775, shared).dir("fz/b", "builder")
        s.link("fz/a/c", "builder", "../b")
        out["group-writable-home-" + name] = s
    return out


def main():
    top = os.path.dirname(os.path.abspath(__file__))
    if len(sys.argv) > 1:
        race = ensure = sys.argv[1]
    else:
        race = os.path.join(top, "corpus", "race")
        ensure = os.path.join(top, "corpus", "ensure")
    for d in {race, ensure}:
        os.makedirs(d, exist_ok=True)
    for name, seed in sorted(seeds().items()):
        with open(os.path.join(race, "seed-" + name), "wb") as f:
            f.write(seed.encode())
    for name, seed in sorted(still().items()):
        for d in {race, ensure}:
            with open(os.path.join(d, "seed-" + name), "wb") as f:
                f.write(seed.encode())


if __name__ == "__main__":
    main()
