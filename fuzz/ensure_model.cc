#include "ensure_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fs/ensure.h"
#include "internal/error.h"

namespace fshelper::fuzz {

const uid_t kOwners[3] = {0, kBuilder, kOther};
// Directory modes, with and without write bits for group and others, and
// sticky ones. 0755 twice, since it is the most common.
const mode_t kModes[8] = {0755, 0755, 0700, 0775, 0777, 01777, 01755, 0757};

const UserChoice kUsers[8] = {
    {"builder", kBuilder},
    {"builder", kBuilder},
    {"other", kOther},
    {"", -1},
    {"", -1},
    {"ghost", -1},
    {"root", 0},
    {"big", int64_t{1} << 32},
};

namespace {

const char kPasswd[] =
    "root:x:0:0::/root:/bin/sh\n"
    "builder:x:4242:4242::/home/builder:/bin/sh\n"
    "other:x:4343:4343::/home/other:/bin/sh\n"
    "big:x:4294967296:0::/:/bin/sh\n";
const char kGroup[] =
    "root:x:0:\n"
    "builder:x:4242:\n"
    "shared:x:4343:\n"
    "team:x:4444:builder,other\n";

Arena gArena;

// The fields of the line of a colon-separated file whose field `key` is
// `value`.
std::optional<std::vector<std::string>> lineWith(std::string_view file,
                                                 size_t key,
                                                 std::string_view value) {
  while (!file.empty()) {
    const size_t eol = file.find('\n');
    std::string_view line = file.substr(0, eol);
    file.remove_prefix(eol == std::string_view::npos ? file.size() : eol + 1);
    std::vector<std::string> fields;
    for (;;) {
      const size_t colon = line.find(':');
      fields.emplace_back(line.substr(0, colon));
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    if (fields.size() > key && fields[key] == value) return fields;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// The case.

// A path or a link text. Its first byte h holds the number of elements
// (h & 7), whether it is absolute (h & 8), the start of an absolute one
// (h >> 4 & 3: MOUNT/fz, //MOUNT/fz/, MOUNT/./fz, and "/" or MOUNT by
// h & 0x80) or "." for a relative one (h >> 4 & 3 == 3), and a trailing "/"
// (h & 0x40). Each element is one byte e: a name "a" to "e", "." or ".."
// (e % 8: 0-4, 5, 6 and 7), written after "//" instead of "/" when
// (e >> 3 & 3) == 3. In the path (not in a link) e == 0xff is a name with a
// NUL byte in it. A link text that would be empty is ".", since a link
// cannot be made with an empty text.
std::string decodePath(Bytes& in, bool isPath) {
  const uint8_t h = in.next();
  std::string s;
  const int start = (h >> 4) & 3;
  if ((h & 8) != 0) {
    const std::string& top = gArena.top;
    const std::string& mount = gArena.mount;
    const std::string starts[4] = {top, "/" + top + "/", mount + "/./fz",
                                   (h & 0x80) != 0 ? "/" : mount};
    s = starts[start];
  } else if (start == 3) {
    s = ".";
  }
  for (int i = 0; i < (h & 7); ++i) {
    const uint8_t e = in.next();
    if (!s.empty()) s += ((e >> 3) & 3) == 3 ? "//" : "/";
    if (isPath && e == 0xff) {
      s += std::string("b\0c", 3);
      continue;
    }
    static const char* const kTokens[8] = {"a", "b", "c",  "d",
                                           "e", ".", "..", ".."};
    s += kTokens[e % 8];
  }
  if ((h & 0x40) != 0) s += "/";
  if (!isPath && s.empty()) s = ".";
  return s;
}

Case decode(Bytes& in) {
  Case c;
  const uint8_t top = in.next();
  c.topUid = kOwners[(top & 3) % 3];
  c.topGid = c.topUid;
  c.topMode = kModes[(top >> 2) & 7];
  c.nosuid = (top & 0xe0) == 0xe0;
  c.user = &kUsers[in.next() % 8];
  c.path = decodePath(in, true);
  const int n = in.next() % 13;
  std::vector<int> dirs = {kInTop};
  for (int i = 0; i < n; ++i) {
    const uint8_t where = in.next();
    const uint8_t what = in.next();
    const uint8_t owner = in.next();
    Item item;
    item.parent = (where & 0xf0) == 0xf0 ? kInMount : dirs[where % dirs.size()];
    item.name = std::string(1, static_cast<char>('a' + (what & 7) % 5));
    const int kind = (what >> 3) & 3;
    item.kind = kind == 0 ? Kind::kDir : kind == 3 ? Kind::kFile : Kind::kLink;
    item.uid = kOwners[(owner & 3) % 3];
    item.gid = (owner & 0x20) != 0 ? kShared : item.uid;
    item.mode = item.kind == Kind::kDir ? kModes[(owner >> 2) & 7] : 0644;
    if (item.kind == Kind::kLink) item.text = decodePath(in, false);
    item.rel = item.parent == kInMount ? item.name
               : item.parent == kInTop
                   ? "fz/" + item.name
                   : c.items[size_t(item.parent)].rel + "/" + item.name;
    // A name taken already in that directory leaves the entry out.
    bool taken = false;
    for (const Item& other : c.items) taken |= other.rel == item.rel;
    if (taken) continue;
    c.items.push_back(item);
    if (item.kind == Kind::kDir) dirs.push_back(int(c.items.size()) - 1);
  }
  return c;
}

// A string as C source would write it, so that NUL bytes and the like show.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(ch));
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string octal(mode_t mode) {
  char buf[16];
  snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode));
  return buf;
}

std::string treeLine(const std::string& rel, Kind kind, uid_t uid, gid_t gid,
                     mode_t mode, const std::string& text) {
  std::string line = rel + "  ";
  line += kind == Kind::kDir ? "dir" : kind == Kind::kLink ? "link" : "file";
  line += " " + std::to_string(uid) + ":" + std::to_string(gid);
  if (kind == Kind::kLink) return line + " -> " + quote(text);
  return line + " " + octal(mode);
}

std::string describe(const Case& c) {
  std::string out = "  tree: " + gArena.mount + " (a tmpfs" +
                    (c.nosuid ? ", mounted nosuid" : "") +
                    ")  dir 0:0 0755\n    fz (the working directory)  dir " +
                    std::to_string(c.topUid) + ":" + std::to_string(c.topGid) +
                    " " + octal(c.topMode) + "\n";
  for (const Item& item : c.items) {
    out += "    " +
           treeLine(item.rel, item.kind, item.uid, item.gid, item.mode,
                    item.text) +
           "\n";
  }
  out += "  path: " + quote(c.path) + "\n";
  out += "  user: " + quote(c.user->name) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// The rule.

Trust rootTrust() { return {Trust::kRoot, 0}; }
Trust noTrust() { return {Trust::kNone, 0}; }
Trust ownerTrust(uid_t uid) {
  return uid == 0 ? rootTrust() : Trust{Trust::kAccount, uid};
}

Trust lower(Trust a, Trust b) {
  if (a == b) return a;
  if (a.who == Trust::kRoot) return b;
  if (b.who == Trust::kRoot) return a;
  return noTrust();
}

std::string show(Trust t) {
  switch (t.who) {
    case Trust::kRoot:
      return "root";
    case Trust::kAccount:
      return "account " + std::to_string(t.uid);
    case Trust::kNone:
      break;
  }
  return "no one";
}

Receiver receiverOf(const UserChoice& user, bool privateGroups) {
  Receiver r;
  // Root is never a receiving account to the rule.
  if (user.uid <= 0 || user.uid > int64_t{UINT32_MAX}) return r;
  r.uid = static_cast<uid_t>(user.uid);
  const auto account = lineWith(kPasswd, 0, user.name);
  if (!account || account->size() < 4) return r;
  const auto group = lineWith(kGroup, 2, (*account)[3]);
  if (privateGroups && group && (*group)[0] == user.name) {
    r.privateGroup = static_cast<gid_t>(std::stoul((*account)[3]));
  }
  return r;
}

// The system will not let a volume mounted nosuid grant privileges through
// its set-user-ID bits, so it cannot through its owners either; a tmpfs
// keeps no record of who mounted it, so the owners tell no one.
Trust volumeTrust(bool nosuid) { return nosuid ? noTrust() : rootTrust(); }

// The owner, when no one else may write to the directory; with a
// group-write bit also when the receiving account owns it and the group is
// that account's private group.
Trust placerOf(const Receiver& receiver, uid_t owner, gid_t group, mode_t mode,
               bool nosuid) {
  const bool mine = receiver.uid && owner == *receiver.uid;
  Trust p = noTrust();
  if ((mode & S_IWOTH) == 0 &&
      ((mode & S_IWGRP) == 0 ||
       (mine && receiver.privateGroup && group == *receiver.privateGroup))) {
    p = ownerTrust(owner);
  }
  return lower(p, volumeTrust(nosuid));
}

// ---------------------------------------------------------------------------
// The model.

Model::Model(const Case& c, int maxLinks, bool privateGroups)
    : case_(c),
      maxLinks_(maxLinks),
      receiver_(receiverOf(*c.user, privateGroups)) {
  // Outside the tmpfs the model knows only "/" and the way to the tmpfs.
  // "/" is looked at for each case, since others on the machine may
  // change it meanwhile.
  struct stat slash;
  if (::lstat("/", &slash) != 0) die("lstat /");
  const bool slashNosuid = gArena.slashNosuid;
  add(Kind::kDir, kSlash, "/", slash.st_uid, slash.st_gid,
      slash.st_mode & 07777, "", slashNosuid);
  add(Kind::kDir, kSlash, gArena.mount.substr(1), 0, 0, 0755, "", c.nosuid);
  add(Kind::kFile, kMount, "passwd", 0, 0, 0644, "", c.nosuid);
  add(Kind::kFile, kMount, "group", 0, 0, 0644, "", c.nosuid);
  add(Kind::kDir, kMount, "fz", c.topUid, c.topGid, c.topMode, "", c.nosuid);
  for (const Item& item : c.items) {
    const int parent = item.parent == kInMount ? kMount
                       : item.parent == kInTop ? kTop
                                               : kFirstItem + item.parent;
    add(item.kind, parent, item.name, item.uid, item.gid, item.mode, item.text,
        c.nosuid);
  }
  firstMade_ = static_cast<int>(nodes_.size());
}

void Model::run() {
  text_ = create();
  if (outside_ || !text_.empty()) return;
  if (!unsafe_) asked_ = final_;
  const std::string user = case_.user->name;
  if (user.empty()) return;
  // A hand-over of "/" itself would change the real machine.
  if (final_ == kSlash) {
    outside_ = true;
    return;
  }
  if (case_.user->uid < 0) {
    text_ = "user " + user + " not found. user: unknown user " + user;
    return;
  }
  if (case_.user->uid > int64_t{UINT32_MAX}) {
    text_ = "chown " + case_.path + ": invalid argument";
    return;
  }
  if (unsafe_) {
    text_ = "chown " + case_.path + ": permission denied";
    return;
  }
  note("hand " + where(final_) + " to " + std::to_string(case_.user->uid));
  node(final_).uid = static_cast<uid_t>(case_.user->uid);
}

std::vector<std::string> Model::tree() const {
  std::vector<std::string> out;
  listNode(kMount, ".", &out);
  std::sort(out.begin(), out.end());
  return out;
}

std::string Model::rel(int id) const {
  if (id == kSlash) return "";
  if (id == kMount) return ".";
  const Node& n = node(id);
  return n.parent == kMount ? n.name : rel(n.parent) + "/" + n.name;
}

// Adds an entry to its directory ("/" is its own) and returns its id.
int Model::add(Kind kind, int parent, const std::string& name, uid_t uid,
               gid_t gid, mode_t mode, const std::string& text, bool nosuid) {
  const int id = static_cast<int>(nodes_.size());
  nodes_.push_back({kind, parent, name, uid, gid, mode, text, nosuid, {}});
  if (id != parent) node(parent).children[name] = id;
  return id;
}

std::string Model::where(int id) const {
  if (id == kSlash) return "/";
  const Node& n = node(id);
  return (n.parent == kSlash ? "" : where(n.parent)) + "/" + n.name;
}

void Model::markUnsafe(const std::string& why) {
  note("UNSAFE: " + why);
  unsafe_ = true;
}

void Model::listNode(int id, const std::string& rel,
                     std::vector<std::string>* out) const {
  const Node& n = node(id);
  out->push_back(treeLine(rel, n.kind, n.uid, n.gid, n.mode, n.text));
  for (const auto& [name, child] : n.children) {
    listNode(child, rel == "." ? name : rel + "/" + name, out);
  }
}

Trust Model::placer(int id) const {
  const Node& d = node(id);
  return placerOf(receiver_, d.uid, d.gid, d.mode, d.nosuid);
}

// Whether a link that the walk looked through from where the trust is
// `standing` is followed: where the trust is root, when root owns the link;
// where it is an account, when the link leads to a directory that the
// account places (or to a file that it owns), whoever owns the link; where
// it is no one, never. A followed link where the trust is an account makes
// that account the one whose directories a later ".." must stay in;
// root's keeps the account that its text chose. The rule before: an
// account's link to what the account owns, and the link's owner for "..".
bool Model::judge(Trust standing, int link, int target, uid_t* via) const {
  const Node& l = node(link);
  const Node& t = node(target);
  bool followed = false;
  if (standing.who == Trust::kRoot) {
    followed = l.uid == 0;
  } else if (standing.who == Trust::kAccount) {
    followed =
        t.uid == standing.uid || (isDir(target) && placer(target) == standing);
    if (followed) *via = standing.uid;
  }
  return followed;
}

// Entering a child by name: the trail remembers where the walk was.
void Model::enter(Cursor& c, int child) const {
  c.trail.push_back({c.dir, c.trust});
  c.dir = child;
  c.trust = lower(c.trust, placer(child));
}

// A "..": back along the trail when the parent is where the walk came
// from; with an empty trail the parent's placer lowers the trust. A ".."
// that leaves the target of the account's link that last chose the way
// (its trail is no longer than it was right after that link), or goes
// further up from there, must land on that account's directory, in the
// path and in link texts alike: else the link would have chosen which of
// others' directories the walk reaches.
void Model::up(Cursor& c) {
  const int parent = node(c.dir).parent;
  const size_t depth = c.trail.size();
  if (depth > 0 && c.trail.back().dir == parent) {
    c.trust = c.trail.back().trust;
    c.trail.pop_back();
  } else if (depth > 0) {
    markUnsafe("'..' from " + where(c.dir) +
               " is not where the walk came from");
    c.trail.clear();
    c.trust = noTrust();
  } else {
    c.trust = lower(c.trust, placer(parent));
  }
  c.dir = parent;
  if (c.via != 0 && depth <= c.viaDepth && node(parent).uid != c.via) {
    markUnsafe("'..' leaves the target of account " + std::to_string(c.via) +
               "'s link for " + where(parent) + ", owned by " +
               std::to_string(node(parent).uid));
  }
}

// The element `name` (not "..") of the directory where c stands.
Model::Found Model::lookup(const Cursor& c, const std::string& name,
                           bool follow) {
  Found f;
  f.at = c;
  if (name == "..") {
    fprintf(stderr, "%s: the model looked up \"..\"\n", gArena.program.c_str());
    abort();
  }
  if (name == ".") {
    f.node = c.dir;
    return f;
  }
  if (c.dir == kSlash && name != gArena.mount.substr(1)) outside_ = true;
  const auto it = node(c.dir).children.find(name);
  if (it == node(c.dir).children.end()) {
    f.err = ENOENT;
    return f;
  }
  f.node = it->second;
  if (isDir(f.node)) {
    enter(f.at, f.node);
  } else if (node(f.node).kind == Kind::kLink && follow) {
    return followLink(c, f.node);
  }
  return f;
}

// A link met where c stands: its text is walked from there (or from "/")
// and the link is judged by the trust where it stands.
Model::Found Model::followLink(const Cursor& c, int link) {
  const Node& l = node(link);
  const Node& d = node(c.dir);
  Found r;
  r.at = c;
  if (++links_ > maxLinks_) {
    if (links_ == maxLinks_ + 1) {
      note("link " + where(link) + ": more than " + std::to_string(maxLinks_) +
           " links");
    }
    r.err = ELOOP;
    return r;
  }
  const mode_t stickyOpen = S_ISVTX | S_IWOTH;
  if (gArena.protectedSymlinks && (d.mode & stickyOpen) == stickyOpen &&
      l.uid != 0 && l.uid != d.uid) {
    note("link " + where(link) + ": refused by the kernel");
    r.err = EACCES;
    return r;
  }
  ++nested_;
  r = walkText(c, l.text);
  --nested_;
  if (r.err != 0) {
    // Said once, for the link that the path itself met.
    if (nested_ == 0) {
      note("link " + where(link) + " -> " + quote(l.text) + ": " +
           ErrnoText(r.err));
    }
    return r;
  }
  const bool followed = judge(c.trust, link, r.node, &r.at.via);
  r.at.viaDepth = r.at.trail.size();
  const Node& target = node(r.node);
  std::string line =
      "link " + where(link) + " (owner " + std::to_string(l.uid) + ") -> " +
      quote(l.text) + " standing where the trust is " + show(c.trust) +
      ": reaches " + where(r.node) + " (owner " + std::to_string(target.uid) +
      (isDir(r.node) ? ", placer " + show(placer(r.node)) : "") + ")";
  if (followed) {
    note(line + ", followed");
  } else {
    markUnsafe(line + ", refused");
  }
  r.at.trust = lower(c.trust, r.at.trust);
  note("  now at " + where(r.at.dir) + ", trust " + show(r.at.trust) +
       ", trail " + std::to_string(r.at.trail.size()) + ", via " +
       std::to_string(r.at.via) + " at depth " + std::to_string(r.at.viaDepth));
  return r;
}

// A link's text, element by element, from c (relative) or "/".
Model::Found Model::walkText(const Cursor& c, const std::string& text) {
  Found r;
  r.at = c;
  if (text.empty()) {
    r.err = ENOENT;
    return r;
  }
  // A text starts with no account's link behind it.
  Cursor cur = c;
  if (text[0] == '/') cur = Cursor{kSlash, rootTrust(), {}};
  cur.via = 0;
  cur.viaDepth = 0;
  int reached = cur.dir;
  size_t i = 0;
  for (;;) {
    while (i < text.size() && text[i] == '/') ++i;
    if (i == text.size()) break;
    size_t j = text.find('/', i);
    if (j == std::string::npos) j = text.size();
    const std::string elem = text.substr(i, j - i);
    i = j;
    if (!isDir(reached)) {
      r.err = ENOTDIR;
      return r;
    }
    if (elem == ".") continue;
    if (elem == "..") {
      up(cur);
      reached = cur.dir;
      continue;
    }
    Found f = lookup(cur, elem, true);
    if (f.err != 0) return f;
    reached = f.node;
    if (isDir(reached)) cur = f.at;
  }
  if (text.back() == '/' && !isDir(reached)) {
    r.err = ENOTDIR;
    return r;
  }
  r.node = reached;
  r.at = cur;
  return r;
}

int Model::makeDir(int dir, const std::string& name) {
  if (dir == kSlash && name != gArena.mount.substr(1)) outside_ = true;
  if (name == "." || name == ".." || node(dir).children.count(name) != 0) {
    return EEXIST;
  }
  // Root's, with 0755 under the umask 022 and root's group.
  const int id = add(Kind::kDir, dir, name, 0, 0, 0755, "", node(dir).nosuid);
  made_.push_back({dir, name, id});
  note("make " + where(id));
  return 0;
}

std::string Model::fail(std::string_view part, int err) const {
  return "can't create dir " + case_.path + ": mkdir " + std::string(part) +
         ": " + ErrnoText(err);
}

// The creation: forward through the parts of the path, looking each up
// until one is missing or no directory, then making each of the rest.
// Returns the error text, or "" when the path is there; final_ is then
// the directory it leads to. The cut of the path into parts, what the
// plain calls refuse before a lookup and the words for an errno are the
// library's own, which its unit tests pin down; what the model checks is
// the rule.
std::string Model::create() {
  const std::string& path = case_.path;
  std::vector<size_t> ends;
  for (std::string_view p = path;;) {
    ends.insert(ends.begin(), p.size());
    p = ParentPart(p);
    if (p.empty()) break;
  }
  const bool absolute = !path.empty() && path[0] == '/';
  const size_t nul = path.find('\0');
  Cursor cur = absolute ? Cursor{kSlash, rootTrust(), {}}
                        : Cursor{kTop, placer(kTop), {}};
  note("start at " + where(cur.dir) + ", trust " + show(cur.trust) +
       (case_.nosuid ? " (the tmpfs is mounted nosuid: its placers are no one)"
                     : ""));
  bool creating = false;
  size_t unsafeEnd = 0;
  size_t start = 0;
  for (const size_t end : ends) {
    if (outside_) return "";
    // A link that broke the rule is remembered by the end of the part
    // whose lookup met it; nothing is made beyond that.
    if (unsafeEnd == 0 && unsafe_) unsafeEnd = start;
    const std::string part = path.substr(0, end);
    const bool trailing = !part.empty() && part.back() == '/';
    std::string name = path.substr(start, end - start);
    start = end;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    const int refused = RefusedPart(end, nul, absolute, name);
    note("part " + quote(part) + ": " + quote(name));
    if (refused == 0 && name.empty()) continue;
    if (refused == 0 && name == "..") {
      up(cur);
      note("  up to " + where(cur.dir) + ", trust " + show(cur.trust) +
           ", trail " + std::to_string(cur.trail.size()));
      continue;
    }
    if (!creating) {
      Found found;
      if (refused != 0) {
        found.err = refused;
      } else {
        found = lookup(cur, name, true);
      }
      if (outside_) return "";
      if (found.err == 0 && isDir(found.node)) {
        cur = found.at;
        note("  at " + where(cur.dir) + ", trust " + show(cur.trust) +
             ", trail " + std::to_string(cur.trail.size()));
        continue;
      }
      // A trailing "/" makes a file fail like a missing part, whose mkdir
      // then says "file exists".
      if (found.err == 0 && !trailing) return fail(part, ENOTDIR);
      creating = true;
    }
    if (unsafeEnd != 0 && unsafeEnd < end) {
      return fail(path.substr(0, unsafeEnd), EACCES);
    }
    const int err = refused != 0 ? refused : makeDir(cur.dir, name);
    if (outside_) return "";
    // A failed mkdir is no failure where a directory stands: the name "."
    // does, and a link to one does when a "/" follows it.
    Found made;
    made.err = err;
    if (err == 0) {
      made = lookup(cur, name, false);
    } else if (refused == 0) {
      made = lookup(cur, name, trailing);
    }
    if (outside_) return "";
    if (made.err != 0 || !isDir(made.node)) {
      return fail(part, err != 0 ? err : made.err);
    }
    cur = made.at;
    note("  at " + where(cur.dir) + ", trust " + show(cur.trust) + ", trail " +
         std::to_string(cur.trail.size()));
  }
  final_ = cur.dir;
  return "";
}

// ---------------------------------------------------------------------------
// The arena.

const Arena& arena() { return gArena; }

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "%s: %s: %s\n", gArena.program.c_str(), what.c_str(),
          strerror(errno));
  abort();
}

namespace {

// The flags of the mount at path that a remount must keep.
unsigned long mountFlagsOf(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0) die("statvfs " + path);
  const std::pair<unsigned long, unsigned long> keep[] = {
      {ST_RDONLY, MS_RDONLY},     {ST_NOSUID, MS_NOSUID},
      {ST_NODEV, MS_NODEV},       {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME},   {ST_NODIRATIME, MS_NODIRATIME},
      {ST_RELATIME, MS_RELATIME},
  };
  unsigned long flags = 0;
  for (const auto& [st, ms] : keep) {
    if ((vfs.f_flag & st) != 0) flags |= ms;
  }
  return flags;
}

void writeFile(const std::string& path, const char* text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr || fputs(text, f) < 0 || fclose(f) != 0) {
    die("write " + path);
  }
}

// Removes path and, for a directory, everything in it; nothing is followed.
void removeAll(const std::string& path);

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) die("opendir " + dir);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) die("lstat " + path);
  if (S_ISDIR(st.st_mode)) {
    for (const std::string& name : namesIn(path)) removeAll(path + "/" + name);
    if (::rmdir(path.c_str()) != 0) die("rmdir " + path);
  } else if (::unlink(path.c_str()) != 0) {
    die("unlink " + path);
  }
}

// Empties the tmpfs but for the two files and the working directory, and
// gives them and the tmpfs root their first owners and modes again.
void wipe() {
  for (const std::string& name : namesIn(gArena.mount)) {
    if (name != "passwd" && name != "group" && name != "fz") {
      removeAll(gArena.mount + "/" + name);
    }
  }
  for (const std::string& name : namesIn(gArena.top)) {
    removeAll(gArena.top + "/" + name);
  }
  for (const std::string* p : {&gArena.mount, &gArena.passwd, &gArena.group}) {
    const mode_t mode = p == &gArena.mount ? 0755 : 0644;
    if (::chown(p->c_str(), 0, 0) != 0 || ::chmod(p->c_str(), mode) != 0) {
      die("reset " + *p);
    }
  }
}

// The real tree from abs down, as Model::tree lists the model's.
void listReal(const std::string& abs, const std::string& rel,
              std::vector<std::string>* out) {
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) die("lstat " + abs);
  if (S_ISDIR(st.st_mode)) {
    out->push_back(treeLine(rel, Kind::kDir, st.st_uid, st.st_gid,
                            st.st_mode & 07777, ""));
    for (const std::string& name : namesIn(abs)) {
      listReal(abs + "/" + name, rel == "." ? name : rel + "/" + name, out);
    }
  } else if (S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(abs.c_str(), buf, sizeof buf);
    if (n < 0) die("readlink " + abs);
    out->push_back(treeLine(rel, Kind::kLink, st.st_uid, st.st_gid, 0,
                            std::string(buf, size_t(n))));
  } else {
    out->push_back(treeLine(rel, Kind::kFile, st.st_uid, st.st_gid,
                            st.st_mode & 07777, ""));
  }
}

}  // namespace

void setUpArena(const char* program) {
  gArena.program = program;
  if (::geteuid() != 0) {
    fprintf(stderr,
            "%s: skipped: needs root, to mount a tmpfs in a private mount "
            "namespace and to make files that other accounts own\n",
            program);
    exit(0);
  }
  gArena.home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gArena.home < 0) die("open the working directory");
  if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the machine's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    die("make / private");
  }
  // A directory that root owns and no one else may write, so that the way
  // from "/" to the tree keeps root's trust (under /tmp it would not).
  for (const char* dir : {"/mnt", "/srv", "/opt", "/media", "/run"}) {
    struct stat st;
    if (::lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
      gArena.mount = dir;
      break;
    }
  }
  if (gArena.mount.empty()) {
    fprintf(stderr,
            "%s: none of /mnt, /srv, /opt, /media, /run is a directory that "
            "only root may write\n",
            program);
    abort();
  }
  if (::mount("tmpfs", gArena.mount.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    die("mount a tmpfs on " + gArena.mount);
  }
  gArena.mountFlags =
      mountFlagsOf(gArena.mount) & ~static_cast<unsigned long>(MS_NOSUID);
  ::umask(022);
  gArena.top = gArena.mount + "/fz";
  gArena.passwd = gArena.mount + "/passwd";
  gArena.group = gArena.mount + "/group";
  writeFile(gArena.passwd, kPasswd);
  writeFile(gArena.group, kGroup);
  if (::mkdir(gArena.top.c_str(), 0755) != 0) die("mkdir " + gArena.top);
  gArena.slashFlags = mountFlagsOf("/");
  gArena.slashNosuid = (gArena.slashFlags & MS_NOSUID) != 0;
  // The kernel's fs.protected_symlinks; unreadable counts as on.
  if (FILE* p = fopen("/proc/sys/fs/protected_symlinks", "r")) {
    gArena.protectedSymlinks = fgetc(p) != '0';
    fclose(p);
  }
  fprintf(stderr, "%s: tree in a tmpfs on %s, fs.protected_symlinks %d\n",
          program, gArena.mount.c_str(), gArena.protectedSymlinks ? 1 : 0);
}

void setNosuid(bool nosuid) {
  if (nosuid == gArena.nosuid) return;
  const unsigned long flags =
      MS_REMOUNT | MS_BIND | gArena.mountFlags | (nosuid ? MS_NOSUID : 0);
  if (::mount(nullptr, gArena.mount.c_str(), nullptr, flags, nullptr) != 0) {
    die("remount " + gArena.mount);
  }
  gArena.nosuid = nosuid;
}

// The model keeps the path inside the tmpfs, but a walk that goes astray
// could otherwise make directories in the machine's own "/", or give it
// away; this way it fails with "read-only file system" instead, and the
// disagreement shows. The paths reach no other mount but the tmpfs, since
// their names are only "a" to "e", the tmpfs's and "fz".
void slashReadOnly(bool readOnly) {
  const unsigned long flags =
      MS_REMOUNT | MS_BIND | gArena.slashFlags | (readOnly ? MS_RDONLY : 0);
  if (::mount(nullptr, "/", nullptr, flags, nullptr) != 0) {
    die(readOnly ? "make / read-only" : "make / writable again");
  }
}

void build(const Case& c) {
  wipe();
  setNosuid(c.nosuid);
  const std::string& top = gArena.top;
  if (::chown(top.c_str(), c.topUid, c.topGid) != 0 ||
      ::chmod(top.c_str(), c.topMode) != 0) {
    die("set up " + top);
  }
  for (const Item& item : c.items) {
    const std::string path = gArena.mount + "/" + item.rel;
    const char* p = path.c_str();
    switch (item.kind) {
      case Kind::kDir:
        if (::mkdir(p, 0700) != 0 || ::chown(p, item.uid, item.gid) != 0 ||
            ::chmod(p, item.mode) != 0) {
          die("make " + path);
        }
        break;
      case Kind::kLink:
        if (::symlink(item.text.c_str(), p) != 0 ||
            ::lchown(p, item.uid, item.gid) != 0) {
          die("make " + path);
        }
        break;
      case Kind::kFile: {
        const int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::fchown(fd, item.uid, item.gid) != 0 ||
            ::fchmod(fd, 0644) != 0) {
          die("make " + path);
        }
        ::close(fd);
        break;
      }
    }
  }
}

std::vector<std::string> listTree() {
  std::vector<std::string> out;
  listReal(gArena.mount, ".", &out);
  std::sort(out.begin(), out.end());
  return out;
}

AccountSources accounts() {
  AccountSources a;
  a.file = gArena.passwd;
  a.groupFile = gArena.group;
  a.groupShadowFile = "";
  a.getenv = [](const char*) -> const char* { return nullptr; };
  a.system = nullptr;
  return a;
}

}  // namespace fshelper::fuzz
