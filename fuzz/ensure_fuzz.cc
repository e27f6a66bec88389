// Runs fs.ensureDirWritable as root, through the walk on descriptors, on a
// small tree that the input describes, and checks the result against a
// model of the walk's rule. The model is plain and slow on purpose: it
// resolves the path as text against the tree it was told about, keeps the
// trust, the trail and the owner of the last account's link the way the rule
// says, and creates and hands over what the rule says. The walk must give
// the model's error text (or success) and leave the model's tree. When no
// link broke the rule, the plain calls must give the walk's results too.
//
// The tree lives in a tmpfs of a private mount namespace, mounted over a
// root-owned directory such as /mnt that no one else may write, so that an
// absolute path from "/" to the tree passes only directories that root
// trusts. Below it:
//
//   MOUNT/          root, 0755 (the tmpfs)
//   MOUNT/passwd    the account file: root 0, builder 4242, other 4343 and
//                   big 4294967296, which does not fit a user id
//   MOUNT/fz/       the working directory, with the owner and mode the
//                   input gives, and the input's entries inside it
//
// Of the machine's own "/" the model knows only its owner, its mode and the
// way to MOUNT. A case whose path or links would look up another name in
// "/", make a directory there or hand "/" over is not run. And while the
// tool runs, "/" is read-only in the namespace, so that a walk that goes
// astray fails instead of changing the machine.
//
// Left out: the links of /proc; the other value of fs.protected_symlinks
// (the model follows the machine's setting, which the target leaves
// alone); set-group-ID directories; names too long for the system; and
// anything that changes the tree while the tool runs, which the walk's own
// tests cover.
//
// The input, read a byte at a time (0 past its end):
//   byte 0: the owner of fz ((b & 3) % 3: root, builder, other) and its
//           mode (b >> 2 & 7, see kModes)
//   byte 1: the user name (b % 8, see kUsers)
//   then:   the path (see decodePath)
//   then:   the number of entries (b % 13), and for each entry three bytes
//           and, for a link, its text (see decodePath): the directory it is
//           made in (b % the number of directories so far, fz being the
//           first); its name ("a" to "e" by (b & 7) % 5) and kind
//           (b >> 3 & 3: directory, link, link, file); and its owner and
//           mode as for fz. An entry whose name is taken in its directory is
//           left out.
//
// Linux only, and only as root: it mounts and makes files that other
// accounts own. Set ENSURE_FUZZ_SHOW=1 to print every case with the
// model's reasoning, and ENSURE_FUZZ_KEEP_GOING=1 to report a disagreement
// without stopping.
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
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/ensure.h"
#include "internal/error.h"

using namespace fshelper;

namespace {

constexpr uid_t kBuilder = 4242;
constexpr uid_t kOther = 4343;
// The kernel's limit of links for one lookup, which the walk applies to the
// whole walk.
constexpr int kMaxLinks = 40;

const uid_t kOwners[3] = {0, kBuilder, kOther};
// Directory modes, with and without write bits for group and others, and
// sticky ones. 0755 twice, since it is the most common.
const mode_t kModes[8] = {0755, 0755, 0700, 0775, 0777, 01777, 01755, 0757};

// The user names, as the account file answers them. uid -1: unknown.
struct UserChoice {
  const char* name;
  int64_t uid;
};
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
const char kPasswd[] =
    "root:x:0:0::/root:/bin/sh\n"
    "builder:x:4242:4242::/home/builder:/bin/sh\n"
    "other:x:4343:4343::/home/other:/bin/sh\n"
    "big:x:4294967296:0::/:/bin/sh\n";

// Set once, by LLVMFuzzerInitialize.
std::string gMount;   // the tmpfs, such as "/mnt"
std::string gTop;     // the working directory, gMount + "/fz"
std::string gPasswd;  // the account file
bool gProtectedSymlinks = true;
int gHome = -1;  // the working directory the fuzzer was started in
unsigned long gSlashFlags = 0;  // the mount flags of "/" to keep
bool gShow = false;
bool gKeepGoing = false;

// ---------------------------------------------------------------------------
// The case: a tree, a path and a user name.

enum class Kind { kDir, kLink, kFile };

// One entry below the working directory.
struct Item {
  Kind kind = Kind::kDir;
  int parent = -1;   // index of its directory in Case::items; -1: fz itself
  std::string name;  // in its directory
  std::string rel;   // its path from the working directory, such as "a/b"
  uid_t uid = 0;     // owner; the group is the same number
  mode_t mode = 0;   // directories only
  std::string text;  // links only
};

struct Case {
  uid_t topUid = 0;
  mode_t topMode = 0755;
  const UserChoice* user = nullptr;
  std::string path;
  std::vector<Item> items;
};

// The input a byte at a time; past its end every byte is 0, so that any
// prefix of an input is an input too.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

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
    const std::string starts[4] = {gTop, "/" + gTop + "/", gMount + "/./fz",
                                   (h & 0x80) != 0 ? "/" : gMount};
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

Case decode(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  Case c;
  const uint8_t top = in.next();
  c.topUid = kOwners[(top & 3) % 3];
  c.topMode = kModes[(top >> 2) & 7];
  c.user = &kUsers[in.next() % 8];
  c.path = decodePath(in, true);
  const int n = in.next() % 13;
  std::vector<int> dirs = {-1};
  for (int i = 0; i < n; ++i) {
    const uint8_t where = in.next();
    const uint8_t what = in.next();
    const uint8_t owner = in.next();
    Item item;
    item.parent = dirs[where % dirs.size()];
    item.name = std::string(1, static_cast<char>('a' + (what & 7) % 5));
    const int kind = (what >> 3) & 3;
    item.kind = kind == 0 ? Kind::kDir : kind == 3 ? Kind::kFile : Kind::kLink;
    item.uid = kOwners[(owner & 3) % 3];
    item.mode = item.kind == Kind::kDir ? kModes[(owner >> 2) & 7] : 0644;
    if (item.kind == Kind::kLink) item.text = decodePath(in, false);
    item.rel = item.parent < 0
                   ? item.name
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

// One line of a tree listing; the model's and the real tree's are compared
// line by line.
std::string treeLine(const std::string& rel, Kind kind, uid_t uid, gid_t gid,
                     mode_t mode, const std::string& text) {
  std::string line = rel + "  ";
  line += kind == Kind::kDir ? "dir" : kind == Kind::kLink ? "link" : "file";
  line += " " + std::to_string(uid) + ":" + std::to_string(gid);
  if (kind == Kind::kLink) return line + " -> " + quote(text);
  return line + " " + octal(mode);
}

// The case, for a person: the tree as it was made, the path and the user.
std::string describe(const Case& c) {
  std::string out = "  tree: " + gTop + " (the working directory)  dir " +
                    std::to_string(c.topUid) + ":" + std::to_string(c.topUid) +
                    " " + octal(c.topMode) + "\n";
  for (const Item& item : c.items) {
    out += "    " +
           treeLine("fz/" + item.rel, item.kind, item.uid, item.uid, item.mode,
                    item.text) +
           "\n";
  }
  out += "  path: " + quote(c.path) + "\n";
  out += "  user: " + quote(c.user->name) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// The model.

// Whose choices a directory reflects: root, one account, or no one in
// particular.
struct Trust {
  enum Who { kRoot, kAccount, kNone } who = kNone;
  uid_t uid = 0;  // for kAccount
  bool operator==(const Trust& o) const {
    return who == o.who && (who != kAccount || uid == o.uid);
  }
};

Trust RootTrust() { return {Trust::kRoot, 0}; }
Trust NoTrust() { return {Trust::kNone, 0}; }
Trust OwnerTrust(uid_t uid) {
  return uid == 0 ? RootTrust() : Trust{Trust::kAccount, uid};
}

// Two different accounts give no one.
Trust Lower(Trust a, Trust b) {
  if (a == b) return a;
  if (a.who == Trust::kRoot) return b;
  if (b.who == Trust::kRoot) return a;
  return NoTrust();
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

// The walk, by the rule, on a copy of the tree that the case describes.
class Model {
 public:
  explicit Model(const Case& c) : case_(c) {
    if (c.user->uid > 0 && c.user->uid <= int64_t{UINT32_MAX}) {
      receiver_ = static_cast<uid_t>(c.user->uid);
    }
    // Outside the tmpfs the model knows only "/" and the way to the tmpfs.
    // "/" is looked at for each case, since others on the machine may
    // change it meanwhile.
    struct stat slash;
    if (::lstat("/", &slash) != 0) {
      perror("ensure_fuzz: lstat /");
      abort();
    }
    add(Kind::kDir, kSlash, "/", slash.st_uid, slash.st_gid,
        slash.st_mode & 07777, "");
    add(Kind::kDir, kSlash, gMount.substr(1), 0, 0, 0755, "");
    add(Kind::kFile, kMount, "passwd", 0, 0, 0644, "");
    add(Kind::kDir, kMount, "fz", c.topUid, c.topUid, c.topMode, "");
    for (const Item& item : c.items) {
      add(item.kind, item.parent < 0 ? kTop : kFirstItem + item.parent,
          item.name, item.uid, item.uid, item.mode, item.text);
    }
  }

  // Runs the creation and the hand-over for the case's path and user.
  void run() {
    text_ = create();
    if (outside_ || !text_.empty()) return;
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

  // The error text; empty for success.
  const std::string& text() const { return text_; }
  // Whether a link that breaks the rule (or a '..' that counts as one) was
  // met.
  bool unsafe() const { return unsafe_; }
  // Whether the path leads where the model does not know the tree, into
  // "/"'s other entries, or would hand "/" over: such a case is not run.
  bool outside() const { return outside_; }
  const std::vector<std::string>& notes() const { return notes_; }

  // The tmpfs after the run, as listTree lists the real one.
  std::vector<std::string> tree() const {
    std::vector<std::string> out;
    listNode(kMount, ".", &out);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // The ids of the entries that every case has, in the order the
  // constructor adds them; the account file, 2, is never looked up by id.
  static constexpr int kSlash = 0;
  static constexpr int kMount = 1;
  static constexpr int kTop = 3;
  static constexpr int kFirstItem = 4;

  struct Node {
    Kind kind;
    int parent;  // "/" is its own
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string text;
    std::map<std::string, int> children;
  };

  // A directory the walk passed, with the trust it held there.
  struct Place {
    int dir;
    Trust trust;
  };

  // Where the walk stands. via is the owner of the account's link that last
  // chose the way here (0 for none) and viaDepth the length of the trail
  // right after that link; they travel with the cursor, so a link that is
  // only looked through, or fails, leaves them as they were.
  struct Cursor {
    int dir = kSlash;
    Trust trust;
    std::vector<Place> trail;
    uid_t via = 0;
    size_t viaDepth = 0;
  };

  // What a lookup found: err, or the node; for a directory also the cursor
  // standing in it.
  struct Found {
    int err = 0;
    int node = -1;
    Cursor at;
  };

  // Adds an entry to its directory ("/" is its own) and returns its id.
  int add(Kind kind, int parent, const std::string& name, uid_t uid, gid_t gid,
          mode_t mode, const std::string& text) {
    const int id = static_cast<int>(nodes_.size());
    nodes_.push_back({kind, parent, name, uid, gid, mode, text, {}});
    if (id != parent) node(parent).children[name] = id;
    return id;
  }

  Node& node(int id) { return nodes_[size_t(id)]; }
  const Node& node(int id) const { return nodes_[size_t(id)]; }
  bool isDir(int id) const { return node(id).kind == Kind::kDir; }

  std::string where(int id) const {
    if (id == kSlash) return "/";
    const Node& n = node(id);
    return (n.parent == kSlash ? "" : where(n.parent)) + "/" + n.name;
  }

  void note(const std::string& line) { notes_.push_back(line); }

  void markUnsafe(const std::string& why) {
    note("UNSAFE: " + why);
    unsafe_ = true;
  }

  void listNode(int id, const std::string& rel,
                std::vector<std::string>* out) const {
    const Node& n = node(id);
    out->push_back(treeLine(rel, n.kind, n.uid, n.gid, n.mode, n.text));
    for (const auto& [name, child] : n.children) {
      listNode(child, rel == "." ? name : rel + "/" + name, out);
    }
  }

  // Who could have put there what stands in the directory: the receiving
  // account in its own directories; else the owner, when no one else may
  // write it; else no one in particular.
  Trust placer(int id) const {
    const Node& d = node(id);
    if (receiver_ && d.uid == *receiver_) return OwnerTrust(*receiver_);
    if ((d.mode & (S_IWGRP | S_IWOTH)) == 0) return OwnerTrust(d.uid);
    return NoTrust();
  }

  // Entering a child by name: the trail remembers where the walk was.
  void enter(Cursor& c, int child) const {
    c.trail.push_back({c.dir, c.trust});
    c.dir = child;
    c.trust = Lower(c.trust, placer(child));
  }

  // A "..": back along the trail when the parent is where the walk came
  // from; with an empty trail the parent's placer lowers the trust. A ".."
  // that leaves the target of the account's link that last chose the way
  // (its trail is no longer than it was right after that link), or goes
  // further up from there, must land on that account's directory, in the
  // path and in link texts alike: else the link would have chosen which of
  // others' directories the walk reaches.
  void up(Cursor& c) {
    const int parent = node(c.dir).parent;
    const size_t depth = c.trail.size();
    if (depth > 0 && c.trail.back().dir == parent) {
      c.trust = c.trail.back().trust;
      c.trail.pop_back();
    } else if (depth > 0) {
      markUnsafe("'..' from " + where(c.dir) +
                 " is not where the walk came from");
      c.trail.clear();
      c.trust = NoTrust();
    } else {
      c.trust = Lower(c.trust, placer(parent));
    }
    c.dir = parent;
    if (c.via != 0 && depth <= c.viaDepth && node(parent).uid != c.via) {
      markUnsafe("'..' leaves the target of account " + std::to_string(c.via) +
                 "'s link for " + where(parent) + ", owned by " +
                 std::to_string(node(parent).uid));
    }
  }

  // The element `name` (not "..") of the directory where c stands.
  Found lookup(const Cursor& c, const std::string& name, bool follow) {
    Found f;
    f.at = c;
    if (name == "..") {
      fprintf(stderr, "ensure_fuzz: the model looked up \"..\"\n");
      abort();
    }
    if (name == ".") {
      f.node = c.dir;
      return f;
    }
    if (c.dir == kSlash && name != gMount.substr(1)) outside_ = true;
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
  // and the link is judged by who could have put it there.
  Found followLink(const Cursor& c, int link) {
    const Node& l = node(link);
    const Node& d = node(c.dir);
    Found r;
    r.at = c;
    if (++links_ > kMaxLinks) {
      if (links_ == kMaxLinks + 1) {
        note("link " + where(link) + ": more than 40 links");
      }
      r.err = ELOOP;
      return r;
    }
    const mode_t stickyOpen = S_ISVTX | S_IWOTH;
    if (gProtectedSymlinks && (d.mode & stickyOpen) == stickyOpen &&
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
    // An account's link chose the way; root's keeps what its text chose.
    if (l.uid != 0) r.at.via = l.uid;
    r.at.viaDepth = r.at.trail.size();
    const Node& target = node(r.node);
    const bool followed = (c.trust.who == Trust::kRoot && l.uid == 0) ||
                          (c.trust.who == Trust::kAccount &&
                           c.trust.uid == l.uid && target.uid == l.uid);
    std::string line = "link " + where(link) + " (owner " +
                       std::to_string(l.uid) + ") -> " + quote(l.text) +
                       " standing where the trust is " + show(c.trust) +
                       ": reaches " + where(r.node) + " (owner " +
                       std::to_string(target.uid) + ")";
    if (followed) {
      note(line + ", followed");
    } else {
      markUnsafe(line + ", refused");
    }
    r.at.trust = Lower(c.trust, r.at.trust);
    note("  now at " + where(r.at.dir) + ", trust " + show(r.at.trust) +
         ", trail " + std::to_string(r.at.trail.size()) + ", via " +
         std::to_string(r.at.via) + " at depth " +
         std::to_string(r.at.viaDepth));
    return r;
  }

  // A link's text, element by element, from c (relative) or "/".
  Found walkText(const Cursor& c, const std::string& text) {
    Found r;
    r.at = c;
    if (text.empty()) {
      r.err = ENOENT;
      return r;
    }
    // A text starts with no account's link behind it.
    Cursor cur = c;
    if (text[0] == '/') cur = Cursor{kSlash, RootTrust(), {}};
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

  int makeDir(int dir, const std::string& name) {
    if (dir == kSlash && name != gMount.substr(1)) outside_ = true;
    if (name == "." || name == ".." || node(dir).children.count(name) != 0) {
      return EEXIST;
    }
    // Root's, with 0755 under the umask 022 and root's group.
    const int id = add(Kind::kDir, dir, name, 0, 0, 0755, "");
    note("make " + where(id));
    return 0;
  }

  std::string fail(std::string_view part, int err) const {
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
  std::string create() {
    const std::string& path = case_.path;
    std::vector<size_t> ends;
    for (std::string_view p = path;;) {
      ends.insert(ends.begin(), p.size());
      p = ParentPart(p);
      if (p.empty()) break;
    }
    const bool absolute = !path.empty() && path[0] == '/';
    const size_t nul = path.find('\0');
    Cursor cur = absolute ? Cursor{kSlash, RootTrust(), {}}
                          : Cursor{kTop, placer(kTop), {}};
    note("start at " + where(cur.dir) + ", trust " + show(cur.trust));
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
      note("  at " + where(cur.dir) + ", trust " + show(cur.trust) +
           ", trail " + std::to_string(cur.trail.size()));
    }
    final_ = cur.dir;
    return "";
  }

  const Case& case_;
  std::vector<Node> nodes_;
  std::optional<uid_t> receiver_;
  int links_ = 0;
  int nested_ = 0;  // links being followed inside links, for the notes
  bool unsafe_ = false;
  bool outside_ = false;
  int final_ = kSlash;
  std::string text_;
  std::vector<std::string> notes_;
};

// ---------------------------------------------------------------------------
// The real tree.

[[noreturn]] void die(const std::string& what) {
  fprintf(stderr, "ensure_fuzz: %s: %s\n", what.c_str(), strerror(errno));
  abort();
}

// Removes path and, for a directory, everything in it; nothing is followed.
void removeAll(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) die("lstat " + path);
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) die("opendir " + path);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) removeAll(path + "/" + name);
    if (::rmdir(path.c_str()) != 0) die("rmdir " + path);
  } else if (::unlink(path.c_str()) != 0) {
    die("unlink " + path);
  }
}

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

// Empties the tmpfs but for the account file and the working directory,
// and gives both and the tmpfs root their first owners and modes again.
void wipe() {
  for (const std::string& name : namesIn(gMount)) {
    if (name != "passwd" && name != "fz") removeAll(gMount + "/" + name);
  }
  for (const std::string& name : namesIn(gTop)) removeAll(gTop + "/" + name);
  if (::chown(gMount.c_str(), 0, 0) != 0 ||
      ::chmod(gMount.c_str(), 0755) != 0) {
    die("reset " + gMount);
  }
  if (::chown(gPasswd.c_str(), 0, 0) != 0 ||
      ::chmod(gPasswd.c_str(), 0644) != 0) {
    die("reset " + gPasswd);
  }
}

// Makes the case's tree in the working directory, each entry with its
// owner, the same group number and its mode.
void build(const Case& c) {
  wipe();
  if (::chown(gTop.c_str(), c.topUid, c.topUid) != 0 ||
      ::chmod(gTop.c_str(), c.topMode) != 0) {
    die("set up " + gTop);
  }
  for (const Item& item : c.items) {
    const std::string path = gTop + "/" + item.rel;
    const char* p = path.c_str();
    switch (item.kind) {
      case Kind::kDir:
        if (::mkdir(p, 0700) != 0 || ::chown(p, item.uid, item.uid) != 0 ||
            ::chmod(p, item.mode) != 0) {
          die("make " + path);
        }
        break;
      case Kind::kLink:
        if (::symlink(item.text.c_str(), p) != 0 ||
            ::lchown(p, item.uid, item.uid) != 0) {
          die("make " + path);
        }
        break;
      case Kind::kFile: {
        const int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::fchown(fd, item.uid, item.uid) != 0 ||
            ::fchmod(fd, 0644) != 0) {
          die("make " + path);
        }
        ::close(fd);
        break;
      }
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

struct Outcome {
  std::string text;
  std::vector<std::string> tree;
};

AccountSources accounts() {
  AccountSources a;
  a.file = gPasswd;
  a.getenv = [](const char*) -> const char* { return nullptr; };
  a.system = nullptr;
  return a;
}

// Makes the mount of "/" in this namespace read-only, or writable again.
// The model keeps the path inside the tmpfs, but a walk that goes astray
// could otherwise make directories in the machine's own "/", or give it
// away; this way it fails with "read-only file system" instead, and the
// disagreement shows. The paths reach no other mount but the tmpfs, since
// their names are only "a" to "e", the tmpfs's and "fz".
void slashReadOnly(bool readOnly) {
  const unsigned long flags =
      MS_REMOUNT | MS_BIND | gSlashFlags | (readOnly ? MS_RDONLY : 0);
  if (::mount(nullptr, "/", nullptr, flags, nullptr) != 0) {
    die(readOnly ? "make / read-only" : "make / writable again");
  }
}

// Builds the case's tree afresh and runs EnsureDirWritable on it from the
// working directory, as root, by the walk or by the plain calls.
Outcome runReal(const Case& c, bool walk) {
  build(c);
  if (::chdir(gTop.c_str()) != 0) die("chdir " + gTop);
  EnsureHooks hooks;
  hooks.privileged = [walk] { return walk; };
  Outcome out;
  slashReadOnly(true);
  out.text = EnsureDirWritable(c.path, c.user->name, accounts(), hooks).text();
  slashReadOnly(false);
  if (::fchdir(gHome) != 0) die("fchdir back");
  listReal(gMount, ".", &out.tree);
  std::sort(out.tree.begin(), out.tree.end());
  return out;
}

// The lines of a that b lacks.
std::vector<std::string> only(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                      std::back_inserter(out));
  return out;
}

std::string showText(const std::string& text) {
  return text.empty() ? "success" : quote(text);
}

bool same(const Outcome& a, const Outcome& b) {
  return a.text == b.text && a.tree == b.tree;
}

// Prints a disagreement and stops, unless ENSURE_FUZZ_KEEP_GOING is set.
// `plain`, when given, is what the plain calls did with the same tree: it
// tells which side a disagreement between the walk and the model is on.
void disagree(const char* what, const Case& c, const char* leftName,
              const Outcome& left, const char* rightName, const Outcome& right,
              const Model& model, const Outcome* plain) {
  std::string msg = std::string("\nensure_fuzz: DISAGREEMENT: ") + what + "\n";
  msg += describe(c);
  msg += std::string("  ") + leftName + ": " + showText(left.text) + "\n";
  msg += std::string("  ") + rightName + ": " + showText(right.text) + "\n";
  for (const std::string& line : only(left.tree, right.tree)) {
    msg +=
        std::string("  tree after, only in ") + leftName + ": " + line + "\n";
  }
  for (const std::string& line : only(right.tree, left.tree)) {
    msg +=
        std::string("  tree after, only in ") + rightName + ": " + line + "\n";
  }
  if (plain != nullptr) {
    msg += "  plain calls: " + showText(plain->text) + ", like " +
           (same(*plain, left)    ? leftName
            : same(*plain, right) ? rightName
                                  : "neither") +
           "\n";
  }
  msg += "  the model's reasoning:\n";
  for (const std::string& line : model.notes()) msg += "    " + line + "\n";
  fputs(msg.c_str(), stderr);
  if (!gKeepGoing) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::geteuid() != 0) {
    fprintf(stderr,
            "ensure_fuzz: skipped: needs root, to mount a tmpfs in a private "
            "mount namespace and to make files that other accounts own\n");
    exit(0);
  }
  gShow = getenv("ENSURE_FUZZ_SHOW") != nullptr;
  gKeepGoing = getenv("ENSURE_FUZZ_KEEP_GOING") != nullptr;
  gHome = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (gHome < 0) die("open the working directory");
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
      gMount = dir;
      break;
    }
  }
  if (gMount.empty()) {
    fprintf(stderr,
            "ensure_fuzz: none of /mnt, /srv, /opt, /media, /run is a "
            "directory that only root may write\n");
    abort();
  }
  if (::mount("tmpfs", gMount.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    die("mount a tmpfs on " + gMount);
  }
  ::umask(022);
  gTop = gMount + "/fz";
  gPasswd = gMount + "/passwd";
  FILE* f = fopen(gPasswd.c_str(), "w");
  if (f == nullptr || fputs(kPasswd, f) < 0 || fclose(f) != 0) {
    die("write " + gPasswd);
  }
  if (::mkdir(gTop.c_str(), 0755) != 0) die("mkdir " + gTop);
  struct statvfs vfs;
  if (::statvfs("/", &vfs) != 0) die("statvfs /");
  const std::pair<unsigned long, unsigned long> keep[] = {
      {ST_RDONLY, MS_RDONLY},     {ST_NOSUID, MS_NOSUID},
      {ST_NODEV, MS_NODEV},       {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME},   {ST_NODIRATIME, MS_NODIRATIME},
      {ST_RELATIME, MS_RELATIME},
  };
  for (const auto& [st, ms] : keep) {
    if ((vfs.f_flag & st) != 0) gSlashFlags |= ms;
  }
  // The kernel's fs.protected_symlinks; unreadable counts as on.
  if (FILE* p = fopen("/proc/sys/fs/protected_symlinks", "r")) {
    gProtectedSymlinks = fgetc(p) != '0';
    fclose(p);
  }
  fprintf(stderr,
          "ensure_fuzz: tree in a tmpfs on %s, fs.protected_symlinks %d\n",
          gMount.c_str(), gProtectedSymlinks ? 1 : 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Case c = decode(data, size);
  Model model(c);
  model.run();
  if (gShow) {
    std::string msg = "\nensure_fuzz: case\n" + describe(c);
    if (model.outside()) {
      msg += "  model: leaves the tmpfs, not run\n";
    } else {
      msg += "  model: " +
             (model.text().empty() ? "success" : quote(model.text())) +
             (model.unsafe() ? " (unsafe)" : "") + "\n";
    }
    for (const std::string& line : model.notes()) msg += "    " + line + "\n";
    fputs(msg.c_str(), stderr);
  }
  // Not run, and not kept in the corpus.
  if (model.outside()) return -1;

  const Outcome expected{model.text(), model.tree()};
  const Outcome walked = runReal(c, true);
  // Without a link that breaks the rule, the plain calls must give the
  // same; they also show which side a disagreement is on.
  // The kernel's own count of links is not quite fixed: a lookup that
  // leaves its lock-free mode part way and starts again keeps the links it
  // had counted, so a path that needs some 30 links now and then fails
  // with "too many levels of symbolic links". A real difference shows every
  // time; such a one is gone on the next try.
  std::optional<Outcome> plain;
  if (!model.unsafe()) {
    plain = runReal(c, false);
    for (int again = 0; again < 4 && !same(*plain, walked); ++again) {
      plain = runReal(c, false);
    }
  }
  if (!same(walked, expected)) {
    disagree("the walk and the model", c, "model", expected, "walk", walked,
             model, plain ? &*plain : nullptr);
  } else if (plain && !same(*plain, walked)) {
    disagree("the plain calls and the walk, where no link broke the rule", c,
             "walk", walked, "plain", *plain, model, nullptr);
  }
  return 0;
}
