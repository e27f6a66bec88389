// What the ensure and race fuzz targets share: the case that an input
// describes (a small tree, a path and a receiving account), the tree built
// in a tmpfs of a private mount namespace, and a plain model of the walk's
// rule that says what a run on that tree, standing still, must do.
//
// The model is plain and slow on purpose: it resolves the path as text
// against the tree it was told about, keeps the trust, the trail and the
// account behind the last link the way the rule says, and creates and
// hands over what the rule says. The rule itself lives in three small
// places: the volume's trust (volumeTrust), the placer of a directory
// (placerOf) and the judgement of a link (Model::judge).
#ifndef FSHELPER_FUZZ_ENSURE_MODEL_H_
#define FSHELPER_FUZZ_ENSURE_MODEL_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/utils/access_unix.h"

namespace fshelper::fuzz {

// The accounts and groups of the account and group files that the arena
// writes. builder's primary group, 4242, is its private group: the group
// file names it "builder". other's primary group, 4343, is named "shared",
// so other has none. Both are in "team", 4444.
constexpr uid_t kBuilder = 4242;
constexpr uid_t kOther = 4343;
constexpr gid_t kShared = 4343;
constexpr gid_t kTeam = 4444;
// The kernel's limit of links for one lookup, which the walk applies to the
// whole walk; the macOS calls allow 32.
constexpr int kMaxLinks = 40;

extern const uid_t kOwners[3];
extern const mode_t kModes[8];

// A user name, as the account file answers it. uid -1: unknown.
struct UserChoice {
  const char* name;
  int64_t uid;
};
extern const UserChoice kUsers[8];

enum class Kind { kDir, kLink, kFile };

// Where an entry of the case is made: in the working directory, in the
// tmpfs beside it, or in another entry (its index in Case::items).
constexpr int kInTop = -1;
constexpr int kInMount = -2;

struct Item {
  Kind kind = Kind::kDir;
  int parent = kInTop;
  std::string name;  // in its directory
  std::string rel;   // its path from the tmpfs, such as "fz/a/b" or "c"
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;   // directories only
  std::string text;  // links only
};

struct Case {
  uid_t topUid = 0;
  gid_t topGid = 0;  // the owner's number, as the input makes it
  mode_t topMode = 0755;
  // Whether the tmpfs is mounted nosuid.
  bool nosuid = false;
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
  bool atEnd() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A path (isPath) or a link text, as described at the top of
// ensure_fuzz.cc.
std::string decodePath(Bytes& in, bool isPath);
// The case, from the start of the input; the bytes after it are left.
Case decode(Bytes& in);

std::string quote(std::string_view s);
std::string octal(mode_t mode);
// One line of a tree listing; the model's and the real tree's are compared
// line by line.
std::string treeLine(const std::string& rel, Kind kind, uid_t uid, gid_t gid,
                     mode_t mode, const std::string& text);
// The case, for a person: the tree as it was made, the path and the user.
std::string describe(const Case& c);

// Whose choices a directory reflects: root, one account, or no one in
// particular.
struct Trust {
  enum Who { kRoot, kAccount, kNone } who = kNone;
  uid_t uid = 0;  // for kAccount
  bool operator==(const Trust& o) const {
    return who == o.who && (who != kAccount || uid == o.uid);
  }
  bool operator!=(const Trust& o) const { return !(*this == o); }
};
Trust rootTrust();
Trust noTrust();
Trust ownerTrust(uid_t uid);
// Two different accounts give no one.
Trust lower(Trust a, Trust b);
std::string show(Trust t);

// The account that receives the directory, as the rule sees it: none for
// root, an unknown name or an id that does not fit; its private group, if
// the group file names its primary group as the account and the calls are
// those of a system whose groups can be listed whole (not macOS's).
struct Receiver {
  std::optional<uid_t> uid;
  std::optional<gid_t> privateGroup;
};
Receiver receiverOf(const UserChoice& user, bool privateGroups = true);

// How far a volume's owners can be trusted: a volume mounted nosuid, with
// no record of who mounted it (as for a tmpfs), is trusted by no one.
Trust volumeTrust(bool nosuid);
// Who places what stands in a directory with this owner, group and mode on
// a volume mounted nosuid or not.
Trust placerOf(const Receiver& receiver, uid_t owner, gid_t group, mode_t mode,
               bool nosuid);

// The walk, by the rule, on a copy of the tree that the case describes.
class Model {
 public:
  // maxLinks: the most links the calls allow on one walk.
  explicit Model(const Case& c, int maxLinks = kMaxLinks,
                 bool privateGroups = true);

  // Runs the creation and the hand-over for the case's path and user.
  void run();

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
  std::vector<std::string> tree() const;

  // For the race target, which needs to know what a run on the tree as it
  // stood would touch. Nodes are numbered; those below firstMade() stood
  // before the run. The directory that the run hands over, or would hand
  // over to a known account (-1 when the path does not lead to one, or
  // leads through a link that breaks the rule); and each directory that the
  // run makes, in order, with the directory it is made in.
  struct Made {
    int parent;
    std::string name;
    int id;
  };
  int asked() const { return asked_; }
  const std::vector<Made>& made() const { return made_; }
  int firstMade() const { return firstMade_; }
  // A node's path from the tmpfs ("." for the tmpfs itself); empty for
  // "/", which lies outside it.
  std::string rel(int id) const;
  bool isDir(int id) const { return node(id).kind == Kind::kDir; }

 private:
  // The ids of the entries that every case has, in the order the
  // constructor adds them; the account and group files, 2 and 3, are never
  // looked up by id.
  static constexpr int kSlash = 0;
  static constexpr int kMount = 1;
  static constexpr int kTop = 4;
  static constexpr int kFirstItem = 5;

  struct Node {
    Kind kind;
    int parent;  // "/" is its own
    std::string name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string text;
    bool nosuid;  // on a volume mounted nosuid
    std::map<std::string, int> children;
  };

  // A directory the walk passed, with the trust it held there.
  struct Place {
    int dir;
    Trust trust;
  };

  // Where the walk stands. via is the account whose link last chose the
  // way here (0 for none) and viaDepth the length of the trail right after
  // that link; they travel with the cursor, so a link that is only looked
  // through, or fails, leaves them as they were.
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

  int add(Kind kind, int parent, const std::string& name, uid_t uid, gid_t gid,
          mode_t mode, const std::string& text, bool nosuid);
  Node& node(int id) { return nodes_[size_t(id)]; }
  const Node& node(int id) const { return nodes_[size_t(id)]; }
  std::string where(int id) const;
  void note(const std::string& line) { notes_.push_back(line); }
  void markUnsafe(const std::string& why);
  void listNode(int id, const std::string& rel,
                std::vector<std::string>* out) const;
  Trust placer(int id) const;
  bool judge(Trust standing, int link, int target, uid_t* via) const;
  void enter(Cursor& c, int child) const;
  void up(Cursor& c);
  Found lookup(const Cursor& c, const std::string& name, bool follow);
  Found followLink(const Cursor& c, int link);
  Found walkText(const Cursor& c, const std::string& text);
  int makeDir(int dir, const std::string& name);
  std::string fail(std::string_view part, int err) const;
  std::string create();

  const Case& case_;
  const int maxLinks_;
  Receiver receiver_;
  std::vector<Node> nodes_;
  int firstMade_ = 0;
  int links_ = 0;
  int nested_ = 0;  // links being followed inside links, for the notes
  bool unsafe_ = false;
  bool outside_ = false;
  int final_ = kSlash;
  int asked_ = -1;
  std::vector<Made> made_;
  std::string text_;
  std::vector<std::string> notes_;
};

// The error text and the tree after a run.
struct Outcome {
  std::string text;
  std::vector<std::string> tree;
};

// ---------------------------------------------------------------------------
// The arena: a tmpfs in a mount namespace of the process's own, mounted over
// the first of /mnt, /srv, /opt, /media and /run that only root may write.
//
//   MOUNT/          root, 0755 (the tmpfs), and the case's entries beside
//                   the working directory
//   MOUNT/passwd    the account file: root 0, builder 4242, other 4343 and
//                   big 4294967296, which does not fit a user id
//   MOUNT/group     the group file: root 0, builder 4242, shared 4343 and
//                   team 4444
//   MOUNT/fz/       the working directory, and the case's entries inside
struct Arena {
  std::string program;  // for messages
  std::string mount;    // such as "/mnt"
  std::string top;      // mount + "/fz"
  std::string passwd;
  std::string group;
  bool protectedSymlinks = true;
  int home = -1;                 // the directory the fuzzer started in
  unsigned long slashFlags = 0;  // the mount flags of "/" to keep
  unsigned long mountFlags = 0;  // those of the tmpfs, nosuid aside
  bool slashNosuid = false;      // whether "/" is mounted nosuid
  bool nosuid = false;           // whether the tmpfs is, now
};
const Arena& arena();

// Exits with status 0 and a message when not run as root; else sets up the
// arena, or aborts.
void setUpArena(const char* program);
[[noreturn]] void die(const std::string& what);
// Mounts the tmpfs with nosuid or without, keeping its other flags.
void setNosuid(bool nosuid);
// Makes the mount of "/" in this namespace read-only, or writable again.
void slashReadOnly(bool readOnly);
// Makes the case's tree afresh: empties the tmpfs but for the two files and
// the working directory, mounts it nosuid or not, and makes each entry with
// its owner, group and mode.
void build(const Case& c);
// The tmpfs as Model::tree lists the model's, sorted.
std::vector<std::string> listTree();
// The account and group files of the arena, and nothing else.
AccountSources accounts();

}  // namespace fshelper::fuzz

#endif  // FSHELPER_FUZZ_ENSURE_MODEL_H_
