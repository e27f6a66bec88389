// Walking a path one element at a time on directory descriptors, for a
// process that runs as root and acts on paths that other accounts can
// change. Every check and the change it guards use the same descriptor, so
// a rename or a link swapped in while the walk runs cannot redirect it; and
// a symbolic link is followed only when whoever could have put it where it
// stands is trusted to choose the way.
#ifndef FSHELPER_FS_UTILS_DIRWALK_H_
#define FSHELPER_FS_UTILS_DIRWALK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/utils/volume.h"

namespace fshelper {

class WalkSys;

// A file descriptor that is closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Called before each step of a walk that touches the file system, with the
// step ("look", "relook", "readlink", "open", "mkdir", "chown") and the
// name it is given; tests change the tree there to play a racing account.
using WalkHook =
    std::function<void(std::string_view step, std::string_view name)>;

// Trust: whose choices a directory reflects, that is, who could have put
// there what stands in it. Root (0), one account (its uid), or no one in
// particular (kNoOne), in that order.
constexpr uid_t kNoOne = static_cast<uid_t>(-1);

// The lower of two trusts; two different accounts give kNoOne.
uid_t LowerTrust(uid_t a, uid_t b);

// One entry of a directory's access control list (macOS), as far as the
// walk cares: whether it lets someone change what stands in the directory.
struct AclRule {
  bool allow = true;            // an allow entry; deny entries grant nothing
  bool inheritOnly = false;     // applies to what is made inside, not here
  bool changesEntries = false;  // adds or deletes entries, or changes the
                                // directory's security or owner
  bool ofOwner = false;         // names the directory's owner itself
};

// Whether the rules let anyone but the directory's owner change its
// entries.
bool AclLetsOthersChange(const std::vector<AclRule>& rules);

namespace darwin {

// The rights of a macOS access control entry (acl_permset_mask_t) that let
// its holder change what stands in a directory or who decides it: add a
// file or a subdirectory, delete an entry, change the entry list's security
// or its owner; and the generic write and generic all bits, which the
// kernel widens into those only when it checks an access.
inline constexpr uint64_t kAclAddFile = uint64_t{1} << 2;
inline constexpr uint64_t kAclAddSubdirectory = uint64_t{1} << 5;
inline constexpr uint64_t kAclDeleteChild = uint64_t{1} << 6;
inline constexpr uint64_t kAclWriteSecurity = uint64_t{1} << 12;
inline constexpr uint64_t kAclChangeOwner = uint64_t{1} << 13;
inline constexpr uint64_t kAclGenericAll = uint64_t{1} << 21;
inline constexpr uint64_t kAclGenericWrite = uint64_t{1} << 23;

bool AclMaskChangesEntries(uint64_t mask);

}  // namespace darwin

// Whether a Linux POSIX access ACL, the value of a directory's
// system.posix_acl_access attribute, lets a named user other than `owner`,
// or a named group, write to it through the mask. Its grants show in the
// group write bit, which cannot tell them from the owning group's. A value
// that cannot be read counts as one that does.
bool LinuxAclLetsOthersWrite(std::string_view value, uid_t owner);

// A stat's change time, under the name that each platform gives it.
template <typename Stat>
auto& ChangeTime(Stat& st) {
  if constexpr (requires { st.st_ctim; }) {
    return st.st_ctim;
  } else {
    return st.st_ctimespec;
  }
}

// Whether two looks at a name saw the same file, unchanged in between: the
// same inode, owner and mode, and no change recorded in between (which a
// file system with coarse or rename-blind change times may not record).
bool SameFile(const struct stat& a, const struct stat& b);

// Why the walk's trust in a directory is what it is, kept from where the
// walk lowered it, so that a refusal can tell a person which directory or
// volume took the trust away. Only facts are kept; the words are made when
// something is refused.
struct TrustCause {
  enum class Kind {
    kOwner,          // its owner alone writes it: `first`
    kMountedBy,      // on a volume that grants no privileges, which the
                     // account `first` mounted
    kOthersWrite,    // every account may write to it
    kGroupWrite,     // its group may write to it
    kSharedGroup,    // the receiving account's own, and its group, which
                     // may write to it, is not that account's alone
    kAcl,            // an access control list lets others change it
    kNosuidVolume,   // on a volume that grants no privileges, which no
                     // account is recorded as having mounted
    kOwnersIgnored,  // on a volume that ignores owners
    kVolumeUnknown,  // on a volume that could not be asked
    kTwoAccounts,    // `second` places it, within what `first` places
    kUnseen,         // it could not be looked at again
  };
  Kind kind = Kind::kOwner;
  // The path as given up to the directory; empty for the working
  // directory. With `holder`, it names an entry, and the directory is the
  // one that holds it.
  std::string place;
  bool holder = false;
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  uid_t first = 0;
  uid_t second = 0;
};

// How a refusal names accounts and groups: by name where these find one
// (an empty answer is none), else by id alone. They are asked only when a
// refusal is put into words, never for a decision.
struct AccountNames {
  std::function<std::string(uid_t)> user;
  std::function<std::string(gid_t)> group;
};

// What a name led to. err is 0 when it exists; fd is open for directories
// only, but for one that the walk may not open (unopened holds why).
struct Entry {
  int err = 0;
  struct stat st {};
  UniqueFd fd;
  int unopened = 0;
  // For a directory: the walk's trust there, and why it is no higher,
  // where the walk lowered it (none while it is root's).
  uid_t trust = kNoOne;
  std::shared_ptr<const TrustCause> trustCause;

  bool isDir() const { return err == 0 && S_ISDIR(st.st_mode); }
};

// A directory that the walk passed on its way, to go back up to with "..":
// which directory it was, and the trust the walk held there.
struct Frame {
  Frame(dev_t d, ino_t i, uid_t t, std::shared_ptr<const TrustCause> c)
      : dev(d), ino(i), trust(t), trustCause(std::move(c)) {}
  dev_t dev;
  ino_t ino;
  uid_t trust;
  std::shared_ptr<const TrustCause> trustCause;
};

// Where a walk stands: the directory, and the ones it passed to get there,
// the newest last; and the owner of the account's link that last chose the
// way there (0 for none), with the length of the trail at that link's
// target, at or below which a ".." must land on that account's directory.
struct Cursor {
  Entry dir;
  std::vector<Frame> trail;
  uid_t via = 0;
  size_t viaDepth = 0;
};

// One move of a cursor: what an element led to, and how the trail changes
// if the cursor goes there.
struct Step {
  enum class How { kName, kSame, kUp, kLink };
  Entry to;
  How how = How::kName;
  // kUp: whether ".." came back to the trail's newest directory.
  bool back = false;
  // kLink: the trail at the link's target, and the account whose link chose
  // the way there (see Cursor).
  std::vector<Frame> trail;
  uid_t via = 0;
};

// The account that a walk is to give its directory to, with its private
// group: its primary group, where that group is named as the account is
// and so is the account's alone.
struct Receiver {
  uid_t uid;
  std::optional<gid_t> privateGroup;
};

// The walk and its link rule.
//
// Trust is root at "/" and, for a relative path, the placer of the working
// directory. Entering a directory by name, across a mount or through a link
// lowers it to that directory's placer, and it never rises again further
// down, but for a ".." that goes back through the walk's own trail, which
// gives back the trust held there. A directory's placer is who can change
// what stands in it: its owner, when no one else may write to it, a group
// write bit on the receiving account's own directory allowed when the group
// is that account's private group, which no one else is in; else no one in
// particular. Its volume may lower that further (see VolumeTrust).
//
// A link is followed when, in the directory that holds it, the trust is
// root and root owns the link, or the trust is an account and the link
// leads to what that account owns, or to a directory that it alone places
// (on a volume that it mounted), whoever owns the link: the account could
// have put any link there, so the link's owner says nothing, and a link to
// its own gains it nothing. Each directory is judged as it is after what
// the walk found in it. Links in its text are judged the same way, each
// where it stands. Linux's /proc links are never trusted, but for /proc/self
// and /proc/thread-self, whose text is a plain path. A ".." that leaves the
// target of a link that an account chose, or goes further up from there,
// must land on that account's own directory, in a link's text too. A link
// that breaks the rule is still looked through, because only looking is
// harmless, but the walk remembers it, and its callers then refuse to
// create or hand over anything beyond it.
//
// A directory that the walk may not open (a folder of macOS's privacy
// controls, or one that root may search but not read on a volume that maps
// root to another account) is a directory all the same, as the plain calls
// see it; nothing in it can be looked up, made or handed over, and each
// such step fails as the open did.
class PathWalker {
 public:
  // `receiving`: the account that will be given the directory, if any.
  // `sys`: the platform's calls, or a test's.
  explicit PathWalker(WalkHook hook = {},
                      std::optional<Receiver> receiving = std::nullopt,
                      WalkSys* sys = nullptr);

  // The cursor at "/" for an absolute path, else at the working directory.
  Cursor start(bool absolute);

  // What the element `name` (no "/", not empty) of the cursor's directory
  // is, and how the cursor moves to it. A symbolic link is followed when
  // `follow` is set; more links than the kernel allows in one lookup fail
  // with ELOOP, and so does a link that the kernel itself would refuse
  // (fs.protected_symlinks) with EACCES.
  Step lookup(const Cursor& at, std::string_view name, bool follow);

  // Moves the cursor as the step says.
  static void advance(Cursor& at, Step step);

  // Makes the directory `name` in the cursor's directory with mode 0755
  // under the umask. Returns 0 or the system's error number.
  int makeDir(const Cursor& at, std::string_view name);

  // Opens the directory `name` that makeDir just made, without following a
  // link. Anything else fails; so does a directory that is no longer the
  // effective user's, which someone else renamed over the new one (EACCES).
  Step openMade(const Cursor& at, std::string_view name);

  // Makes uid the owner of the directory `dir` that the walk reached, group
  // unchanged. Returns 0 or the system's error number: ENOTDIR if its
  // descriptor holds no directory, and why it could not be opened if it
  // was not.
  int chownDir(const Entry& dir, uid_t uid);

  // Whether a link that breaks the rule has been followed.
  bool crossedUnsafeLink() const { return unsafe_; }

  // The path as given up to and including the element that the next
  // lookup, or openMade, is about (empty for the working directory that
  // start opens). The walk never reads it but to name what it refuses; it
  // must stay valid until the next call.
  void showAs(std::string_view path) { shown_ = path; }

  // How refusals name accounts and groups, with both of its calls set;
  // unset, by id alone. `names` must outlive the walker.
  void nameAccountsBy(const AccountNames* names) { names_ = names; }

  // One sentence for a person, on the first link (or "..") that broke the
  // rule: which entry it is, who could have placed it, and the rule that
  // refused it. Empty when none did.
  std::string whyCrossed() const;

  // The same for an openMade that found another's directory renamed over
  // the one it had just made; empty when none did.
  std::string whyNotMade() const;

 private:
  // A refusal, as the walk decided it: the facts, put into words only
  // when a caller asks.
  struct Refusal {
    enum class Kind {
      kLinkNotRoots,    // where root alone places entries, another's link
      kLinkOfAccount,   // where one account places entries, a link that
                        // leads elsewhere than to its own
      kLinkOfNoOne,     // where no one in particular places entries
      kProcLink,        // a link of Linux's /proc
      kMovedUp,         // a ".." that leaves the walk's trail
      kLeftLinkTarget,  // a ".." above an account's link's target
      kRenamedOver,     // another's directory in place of the new one
    };
    Kind kind;
    std::string entry;
    uid_t trust = 0;
    uid_t owner = 0;   // the link's; for a "..", a new directory, what
                       // stands there
    uid_t target = 0;  // the owner of what the link leads to
    bool targetIsDir = false;
    std::shared_ptr<const TrustCause> cause;
  };
  // What placer() found: the sole writer and the volume's trust, and the
  // volume as it answered (asked is false when it did not).
  struct Placing {
    uid_t sole = kNoOne;
    uid_t volume = kNoOne;
    Volume v;
    bool asked = false;
  };

  std::shared_ptr<const TrustCause> causeOf(const struct stat& st, uid_t before,
                                            uid_t after, const Placing& seen,
                                            std::string place,
                                            bool holder) const;
  std::string shownEntry() const;
  std::string nameOf(uid_t uid) const;
  std::string groupOf(gid_t gid) const;
  std::string words(const Refusal& r) const;
  std::string causeWords(const TrustCause& c) const;
  void refuse(Refusal::Kind kind, uid_t trust, uid_t owner, const Entry& target,
              const std::shared_ptr<const TrustCause>* cause);
  bool ownGroup(const struct stat& st) const;

  Step up(const Cursor& at);
  Step followLink(const Cursor& at, std::string_view name,
                  const struct stat& link, int handle);
  Step resolve(const Cursor& at, std::string_view name, const struct stat& link,
               std::string_view text);
  int walkText(const Cursor& at, std::string_view text, Cursor* out);
  Entry openDir(int dirfd, std::string_view name);
  Step unopened(int dirfd, const std::string& name, int err);
  uid_t soleWriter(const Entry& dir);
  uid_t soleWriter(int fd, const struct stat& st);
  uid_t placer(const Entry& dir, Placing* seen);
  uid_t trustNow(const Entry& dir, std::shared_ptr<const TrustCause>* cause);
  uid_t trustIn(const Entry& dir, const struct stat& now,
                std::shared_ptr<const TrustCause>* cause);
  uid_t volumeTrust(int fd, Placing* seen);
  bool ownersIgnored(int fd);
  bool kernelRefuses(const struct stat& dir, const struct stat& link);
  void before(std::string_view step, std::string_view name) const {
    if (hook_) hook_(step, name);
  }

  WalkHook hook_;
  std::optional<Receiver> receiving_;
  WalkSys& sys_;
  const uid_t euid_;
  int links_ = 0;
  bool unsafe_ = false;
  // For the words of refusals only.
  std::string_view shown_;
  // The link texts being walked, outermost first, each with the end of
  // the element being looked up in it.
  std::vector<std::pair<std::string_view, size_t>> texts_;
  const AccountNames* names_ = nullptr;
  std::optional<Refusal> crossed_;
  std::optional<Refusal> notMade_;
};

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_DIRWALK_H_
