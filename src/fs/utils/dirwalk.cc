#include "fs/utils/dirwalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "fs/utils/dirwalk_sys.h"
#include "internal/retry.h"

namespace fshelper {

namespace {

Entry failed(int err) {
  Entry e;
  e.err = err;
  return e;
}

Step failedStep(int err) {
  Step s;
  s.to.err = err;
  return s;
}

// Why a directory that the walk reached has no descriptor.
int whyUnopened(const Entry& dir) {
  return dir.unopened != 0 ? dir.unopened : EBADF;
}

bool sameDir(const Frame& f, const struct stat& st) {
  return f.dev == st.st_dev && f.ino == st.st_ino;
}

// The root directory of a procfs has this inode number, and holds the two
// links of /proc whose text is a plain path.
constexpr ino_t kProcRootIno = 1;

}  // namespace

int WalkSys::statAt(int dirfd, const char* name, struct stat* st) {
  return ::fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

int WalkSys::statFd(int fd, struct stat* st) { return ::fstat(fd, st); }

ssize_t WalkSys::readLinkAt(int dirfd, const char* name, char* buf,
                            size_t size) {
  return ::readlinkat(dirfd, name, buf, size);
}

int WalkSys::makeDirAt(int dirfd, const char* name, mode_t mode) {
  return ::mkdirat(dirfd, name, mode);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid &&
         a.st_mode == b.st_mode &&
         ChangeTime(a).tv_sec == ChangeTime(b).tv_sec &&
         ChangeTime(a).tv_nsec == ChangeTime(b).tv_nsec;
}

uid_t LowerTrust(uid_t a, uid_t b) {
  if (a == b) return a;
  if (a == 0) return b;
  if (b == 0) return a;
  return kNoOne;
}

bool AclLetsOthersChange(const std::vector<AclRule>& rules) {
  for (const AclRule& r : rules) {
    if (r.allow && !r.inheritOnly && r.changesEntries && !r.ofOwner) {
      return true;
    }
  }
  return false;
}

namespace darwin {

bool AclMaskChangesEntries(uint64_t mask) {
  return (mask & (kAclAddFile | kAclAddSubdirectory | kAclDeleteChild |
                  kAclWriteSecurity | kAclChangeOwner | kAclGenericAll |
                  kAclGenericWrite)) != 0;
}

}  // namespace darwin

// The value is a little-endian version (2) and then entries of a tag, a
// permission set and an id, 2, 2 and 4 bytes.
bool LinuxAclLetsOthersWrite(std::string_view value, uid_t owner) {
  constexpr uint16_t kUser = 0x02, kGroup = 0x08, kMask = 0x10;
  constexpr uint16_t kWrite = 0x02;
  auto le = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = n; i-- > 0;) {
      v = v << 8 | static_cast<unsigned char>(value[at + i]);
    }
    return v;
  };
  if (value.size() < 4 || (value.size() - 4) % 8 != 0 || le(0, 4) != 2) {
    return true;
  }
  bool mask = true;
  bool named = false;
  for (size_t at = 4; at < value.size(); at += 8) {
    const uint32_t tag = le(at, 2), perm = le(at + 2, 2), id = le(at + 4, 4);
    if (tag == kMask) mask = (perm & kWrite) != 0;
    if ((perm & kWrite) != 0 &&
        (tag == kGroup || (tag == kUser && id != owner))) {
      named = true;
    }
  }
  return named && mask;
}

PathWalker::PathWalker(WalkHook hook, std::optional<Receiver> receiving,
                       WalkSys* sys)
    : hook_(std::move(hook)),
      sys_(sys ? *sys : PlatformWalkSys()),
      euid_(::geteuid()) {
  // Root's group is not root's alone on every system.
  if (receiving && receiving->uid != 0 && receiving->uid != kNoOne) {
    receiving_ = receiving;
  }
}

// Who may change what stands in the directory now: its owner, when no one
// else may write to it; else no one in particular. Systems with a private
// group per user make its directories group-writable, and the group then
// holds the account alone; a group such as macOS's staff, which every local
// account shares, does not.
uid_t PathWalker::soleWriter(const Entry& dir) {
  if (!dir.fd) return kNoOne;
  return soleWriter(dir.fd.get(), dir.st);
}

uid_t PathWalker::soleWriter(int fd, const struct stat& st) {
  const mode_t mode = st.st_mode;
  const bool othersWrite = (mode & S_IWOTH) != 0 ||
                           ((mode & S_IWGRP) != 0 && !ownGroup(st)) ||
                           sys_.aclLetsOthersChange(fd, st);
  return othersWrite ? kNoOne : st.st_uid;
}

// Whether the directory's group is the receiving account's private group,
// on the account's own directory.
bool PathWalker::ownGroup(const struct stat& st) const {
  return receiving_ && st.st_uid == receiving_->uid &&
         receiving_->privateGroup == st.st_gid && sys_.groupsListedWhole();
}

// Who could have put there what stands in the directory: its sole writer,
// as far as its volume speaks for what it holds. What it found is left in
// *seen.
uid_t PathWalker::placer(const Entry& dir, Placing* seen) {
  if (!dir.fd) return kNoOne;
  seen->sole = soleWriter(dir);
  seen->volume = volumeTrust(dir.fd.get(), seen);
  return LowerTrust(seen->sole, seen->volume);
}

// The trust in the directory `dir`, as it stands now, for what the walk has
// just found in it: what the walk held when it came in, lowered to whoever
// alone may write the directory now. Another privileged process may have
// handed it to an account or opened it to others since, and whoever may
// write it now may have renamed or moved in what stands there, root's
// directories and links included.
// *cause is set to why the trust is no higher.
uid_t PathWalker::trustNow(const Entry& dir,
                           std::shared_ptr<const TrustCause>* cause) {
  struct stat now;
  if (!dir.fd || retry([&] { return sys_.statFd(dir.fd.get(), &now); }) != 0) {
    *cause = dir.trust == kNoOne ? dir.trustCause
                                 : causeOf(dir.st, dir.trust, kNoOne, Placing{},
                                           shownEntry(), true);
    return kNoOne;
  }
  return trustIn(dir, now, cause);
}

// The same, for the directory's stat `now`, taken after what was found.
uid_t PathWalker::trustIn(const Entry& dir, const struct stat& now,
                          std::shared_ptr<const TrustCause>* cause) {
  // The volume has not changed under a descriptor, and its trust is in
  // dir.trust already.
  Placing seen{soleWriter(dir.fd.get(), now), 0, {}, true};
  const uid_t trust = LowerTrust(dir.trust, seen.sole);
  *cause = trust == dir.trust
               ? dir.trustCause
               : causeOf(now, dir.trust, trust, seen, shownEntry(), true);
  return trust;
}

// A volume that cannot be asked is trusted no further than one that
// ignores owners.
uid_t PathWalker::volumeTrust(int fd, Placing* seen) {
  Volume v;
  if (retry([&] { return sys_.volume(fd, &v); }) != 0) return kNoOne;
  seen->v = v;
  seen->asked = true;
  return VolumeTrust(v);
}

bool PathWalker::ownersIgnored(int fd) {
  Volume v;
  return retry([&] { return sys_.volume(fd, &v); }) == 0 && v.ignoresOwners;
}

Entry PathWalker::openDir(int dirfd, std::string_view name) {
  std::string cname(name);
  before("open", name);
  Entry e;
  e.fd = UniqueFd(retry([&] { return sys_.openDir(dirfd, cname.c_str()); }));
  if (!e.fd) return failed(errno);
  // The descriptor, not the name, says what was opened.
  if (retry([&] { return sys_.statFd(e.fd.get(), &e.st); }) != 0) {
    return failed(errno);
  }
  return e;
}

Cursor PathWalker::start(bool absolute) {
  Cursor c;
  c.dir = openDir(AT_FDCWD, absolute ? "/" : ".");
  if (c.dir.err != 0) return c;
  if (absolute) {
    c.dir.trust = 0;
  } else {
    Placing seen;
    c.dir.trust = placer(c.dir, &seen);
    if (c.dir.trust != 0) {
      c.dir.trustCause = causeOf(c.dir.st, 0, c.dir.trust, seen, "", false);
    }
  }
  return c;
}

void PathWalker::advance(Cursor& at, Step step) {
  switch (step.how) {
    case Step::How::kName:
      at.trail.emplace_back(at.dir.st.st_dev, at.dir.st.st_ino, at.dir.trust,
                            at.dir.trustCause);
      break;
    case Step::How::kSame:
      break;
    case Step::How::kUp:
      if (step.back) {
        at.trail.pop_back();
      } else {
        at.trail.clear();
      }
      break;
    case Step::How::kLink:
      at.trail = std::move(step.trail);
      at.via = step.via;
      at.viaDepth = at.trail.size();
      break;
  }
  at.dir = std::move(step.to);
}

Step PathWalker::lookup(const Cursor& at, std::string_view name, bool follow) {
  if (!at.dir.fd) return failedStep(whyUnopened(at.dir));
  if (name == "..") return up(at);
  const int dirfd = at.dir.fd.get();
  std::string cname(name);
  Step s;
  Entry& e = s.to;
  before("look", name);
  // A directory is opened as one first: only then does the kernel mount an
  // automounted file system there, as a plain path lookup would.
  UniqueFd handle(retry([&] { return sys_.openDir(dirfd, cname.c_str()); }));
  if (!handle && (errno == EACCES || errno == EPERM)) {
    Step refused = unopened(dirfd, cname, errno);
    if (refused.to.err != 0 || refused.to.isDir()) return refused;
    errno = ENOTDIR;
  }
  if (!handle && errno != ENOTDIR && errno != ELOOP) return failedStep(errno);
  if (!handle) {
    handle =
        UniqueFd(retry([&] { return sys_.openEntry(dirfd, cname.c_str()); }));
    if (!handle && errno != ENOTSUP) return failedStep(errno);
  }
  if (handle) {
    if (retry([&] { return sys_.statFd(handle.get(), &e.st); }) != 0) {
      return failedStep(errno);
    }
    if (S_ISDIR(e.st.st_mode)) {
      e.fd = std::move(handle);
    } else if (S_ISLNK(e.st.st_mode) && follow) {
      return followLink(at, name, e.st, handle.get());
    }
  } else {
    // No handles on links here: what stands at the name is looked at, and
    // a link is looked at again after its text is read.
    if (retry([&] { return sys_.statAt(dirfd, cname.c_str(), &e.st); }) != 0) {
      return failedStep(errno);
    }
    if (S_ISDIR(e.st.st_mode)) {
      // A directory put there since the first open.
      e = openDir(dirfd, name);
    } else if (S_ISLNK(e.st.st_mode) && follow) {
      return followLink(at, name, e.st, -1);
    }
  }
  if (e.isDir()) {
    std::shared_ptr<const TrustCause> cause;
    const uid_t trust = trustNow(at.dir, &cause);
    if (name == ".") {
      s.how = Step::How::kSame;
      e.trust = trust;
      e.trustCause = std::move(cause);
    } else {
      Placing seen;
      e.trust = LowerTrust(trust, placer(e, &seen));
      e.trustCause = e.trust == trust ? std::move(cause)
                                      : causeOf(e.st, trust, e.trust, seen,
                                                shownEntry(), false);
    }
  }
  return s;
}

// A name that the walk could not open as a directory, for err: a directory
// that it may not read, when that is what stands there, with no descriptor
// and so no trust; else a failure with err, or, for anything but a
// directory, a step with no error, for the caller to look at the name as
// one.
Step PathWalker::unopened(int dirfd, const std::string& name, int err) {
  Step s;
  if (retry([&] { return sys_.statAt(dirfd, name.c_str(), &s.to.st); }) != 0) {
    return failedStep(errno);
  }
  if (S_ISDIR(s.to.st.st_mode)) s.to.unopened = err;
  return s;
}

// ".." as the kernel sees it now. When the trail says where the walk came
// from, it must lead there, and then the trust held there comes back; a
// directory moved elsewhere meanwhile would lead where the path never
// said, which counts as a link that breaks the rule.
Step PathWalker::up(const Cursor& at) {
  before("look", "..");
  Step s;
  s.how = Step::How::kUp;
  s.to = openDir(at.dir.fd.get(), "..");
  if (s.to.err != 0) return s;
  if (at.trail.empty()) {
    Placing seen;
    s.to.trust = LowerTrust(at.dir.trust, placer(s.to, &seen));
    s.to.trustCause = s.to.trust == at.dir.trust
                          ? at.dir.trustCause
                          : causeOf(s.to.st, at.dir.trust, s.to.trust, seen,
                                    shownEntry(), false);
  } else if (sameDir(at.trail.back(), s.to.st)) {
    s.to.trust = at.trail.back().trust;
    s.to.trustCause = at.trail.back().trustCause;
    s.back = true;
  } else {
    unsafe_ = true;
    refuse(Refusal::Kind::kMovedUp, at.dir.trust, s.to.st.st_uid, s.to,
           nullptr);
    s.to.trust = kNoOne;
  }
  // Above the target of an account's link, the trail is what that link's
  // text made it, so the account chose where a ".." lands: it must land on
  // the account's own directory, in a link's text as in the path.
  if (at.via != 0 && at.trail.size() <= at.viaDepth &&
      s.to.st.st_uid != at.via) {
    unsafe_ = true;
    refuse(Refusal::Kind::kLeftLinkTarget, at.via, s.to.st.st_uid, s.to,
           nullptr);
  }
  return s;
}

// The kernel's fs.protected_symlinks, which binds root too: in a sticky,
// world-writable directory such as /tmp, a link is followed only when its
// owner is the follower or the directory's owner.
bool PathWalker::kernelRefuses(const struct stat& dir,
                               const struct stat& link) {
  if (link.st_uid == euid_) return false;
  const mode_t stickyOpen = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & stickyOpen) != stickyOpen || dir.st_uid == link.st_uid) {
    return false;
  }
  return sys_.protectedSymlinks();
}

// Reads the text of the link `name`, which the walk has just looked at
// (`link`), through the handle where there is one, and follows it.
Step PathWalker::followLink(const Cursor& at, std::string_view name,
                            const struct stat& link, int handle) {
  const int dirfd = at.dir.fd.get();
  std::string cname(name);
  char text[PATH_MAX];
  before("readlink", name);
  ssize_t n;
  if (handle >= 0) {
    n = retry([&] { return sys_.readLinkFd(handle, text, sizeof text); });
    if (n < 0) return failedStep(errno);
  } else {
    n = retry([&] {
      return sys_.readLinkAt(dirfd, cname.c_str(), text, sizeof text);
    });
    if (n < 0) return failedStep(errno);
    // The owner judged must be that of the link whose text was read: a
    // link swapped in between is not followed.
    before("relook", name);
    struct stat again;
    if (retry([&] { return sys_.statAt(dirfd, cname.c_str(), &again); }) != 0) {
      return failedStep(errno);
    }
    if (!SameFile(link, again)) return failedStep(EAGAIN);
  }
  if (static_cast<size_t>(n) == sizeof text) return failedStep(ENAMETOOLONG);
  return resolve(at, name, link, std::string_view(text, size_t(n)));
}

// Follows a link whose text has been read, and judges it where it stands.
Step PathWalker::resolve(const Cursor& at, std::string_view name,
                         const struct stat& link, std::string_view text) {
  if (++links_ > sys_.maxLinks()) return failedStep(ELOOP);
  const int dirfd = at.dir.fd.get();
  struct stat dir;
  if (retry([&] { return sys_.statFd(dirfd, &dir); }) != 0) {
    return failedStep(errno);
  }
  if (kernelRefuses(dir, link)) return failedStep(EACCES);
  std::shared_ptr<const TrustCause> cause;
  const uid_t trust = trustIn(at.dir, dir, &cause);
  Step s;
  s.how = Step::How::kLink;
  bool trusted;
  const bool plainProcLink = at.dir.st.st_ino == kProcRootIno &&
                             (name == "self" || name == "thread-self");
  const bool procLink = sys_.kernelLinks(dirfd) && !plainProcLink;
  if (procLink) {
    // Such a link leads wherever the process behind it stands, in its own
    // view of the mounts, which an account can build in a namespace of its
    // own, and its owner says nothing of who chose that: it is looked
    // through the kernel's way and never trusted.
    std::string cname(name);
    before("open", name);
    s.to.fd = UniqueFd(
        retry([&] { return sys_.openFollowing(dirfd, cname.c_str()); }));
    if (!s.to.fd) return failedStep(errno);
    if (retry([&] { return sys_.statFd(s.to.fd.get(), &s.to.st); }) != 0) {
      return failedStep(errno);
    }
    if (!S_ISDIR(s.to.st.st_mode)) s.to.fd = UniqueFd();
    trusted = false;
  } else {
    Cursor end;
    if (int err = walkText(at, text, &end)) return failedStep(err);
    s.to = std::move(end.dir);
    s.trail = std::move(end.trail);
    s.via = end.via;
    if (trust == 0) {
      trusted = link.st_uid == 0;
    } else if (trust != kNoOne) {
      // Whoever owns it, the link stands where only this account places
      // entries, so the account chose it, and it may lead only to what the
      // account owns or alone places, as on a volume that it mounted: there
      // it gains nothing that it did not have. Who else may write there
      // lowers the trust beyond, as for any directory.
      Placing seen;
      trusted = s.to.st.st_uid == trust ||
                (s.to.isDir() && placer(s.to, &seen) == trust);
      // A later ".." must not leave that account's directories. It counts
      // only once the cursor goes there.
      s.via = trust;
    } else {
      trusted = false;
    }
  }
  if (trusted) {
    // Never above the target's own trust, whose cause it keeps.
    s.to.trust = LowerTrust(trust, s.to.trust);
  } else {
    unsafe_ = true;
    const Refusal::Kind kind = procLink     ? Refusal::Kind::kProcLink
                               : trust == 0 ? Refusal::Kind::kLinkNotRoots
                               : trust == kNoOne
                                   ? Refusal::Kind::kLinkOfNoOne
                                   : Refusal::Kind::kLinkOfAccount;
    refuse(kind, trust, link.st_uid, s.to, &cause);
    // What lies beyond is never put into words: the refusal above is the
    // one that its callers report.
    s.to.trust = kNoOne;
  }
  return s;
}

// Resolves the text of a link the way the kernel does: from "/", or from
// the directory that holds the link with the trail that led there, with
// every element judged as an element of the path is. No account's link has
// chosen the way yet when a text starts.
int PathWalker::walkText(const Cursor& at, std::string_view text, Cursor* out) {
  // An empty link leads nowhere.
  if (text.empty()) return ENOENT;
  const bool mustBeDir = text.back() == '/';
  // Where the walk stands in the text, for the words of a refusal.
  texts_.emplace_back(text, 0);
  struct Pop {
    std::vector<std::pair<std::string_view, size_t>>& texts;
    ~Pop() { texts.pop_back(); }
  } pop{texts_};
  const char* const textStart = text.data();
  Cursor cur;
  if (text.front() == '/') {
    cur = start(true);
    if (cur.dir.err != 0) return cur.dir.err;
  } else {
    const int fd =
        retry([&] { return ::fcntl(at.dir.fd.get(), F_DUPFD_CLOEXEC, 0); });
    if (fd < 0) return errno;
    cur.dir.fd = UniqueFd(fd);
    cur.dir.st = at.dir.st;
    cur.dir.trust = at.dir.trust;
    cur.dir.trustCause = at.dir.trustCause;
    cur.trail = at.trail;
  }
  for (;;) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    if (text.empty()) break;
    if (!cur.dir.isDir()) return ENOTDIR;
    std::string_view elem = text.substr(0, text.find('/'));
    text.remove_prefix(elem.size());
    texts_.back().second = static_cast<size_t>(text.data() - textStart);
    Step s = lookup(cur, elem, true);
    if (s.to.err != 0) return s.to.err;
    advance(cur, std::move(s));
  }
  if (mustBeDir && !cur.dir.isDir()) return ENOTDIR;
  *out = std::move(cur);
  return 0;
}

int PathWalker::makeDir(const Cursor& at, std::string_view name) {
  if (!at.dir.fd) return whyUnopened(at.dir);
  std::string cname(name);
  before("mkdir", name);
  if (retry([&] {
        return sys_.makeDirAt(at.dir.fd.get(), cname.c_str(), 0755);
      }) != 0) {
    return errno;
  }
  return 0;
}

Step PathWalker::openMade(const Cursor& at, std::string_view name) {
  if (!at.dir.fd) return failedStep(whyUnopened(at.dir));
  Step s;
  s.to = openDir(at.dir.fd.get(), name);
  if (s.to.err != 0) return s;
  // Whoever can write the parent may have renamed a directory of their own
  // over the new one, with its own contents and access rules; handing that
  // over would give away what this run never made. Two other owners are no
  // sign of that. The one account that alone may write the parent could as
  // well have put its directory there before the run, and a directory found
  // is used; what the volume says of its past does not matter to a rename
  // now. And some file systems give the new directory an owner of their
  // own: the account that root is mapped to on NFS, the one named at mount
  // time on FAT (which automounters mount nosuid), the volume's on macOS
  // where owners are ignored (and handing over changes nothing there).
  // Without these, nothing could be made on them.
  const uid_t owner = s.to.st.st_uid;
  if (owner != euid_ && owner != soleWriter(at.dir) &&
      !ownersIgnored(s.to.fd.get())) {
    notMade_ = Refusal{
        Refusal::Kind::kRenamedOver, shownEntry(), 0, owner, 0, true, nullptr};
    return failedStep(EACCES);
  }
  std::shared_ptr<const TrustCause> cause;
  const uid_t trust = trustNow(at.dir, &cause);
  Placing seen;
  s.to.trust = LowerTrust(trust, placer(s.to, &seen));
  s.to.trustCause = s.to.trust == trust ? std::move(cause)
                                        : causeOf(s.to.st, trust, s.to.trust,
                                                  seen, shownEntry(), false);
  return s;
}

int PathWalker::chownDir(const Entry& dir, uid_t uid) {
  if (!dir.fd) return whyUnopened(dir);
  const int fd = dir.fd.get();
  struct stat st;
  before("chown", "");
  if (retry([&] { return sys_.statFd(fd, &st); }) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (retry([&] { return sys_.chownFd(fd, uid); }) != 0) return errno;
  return 0;
}

// Why the trust in a directory whose stat is `st` fell from `before` to
// `after`, by what placer() or soleWriter() found (`seen`). Made only where
// the trust falls, which happens once or twice in a walk.
std::shared_ptr<const TrustCause> PathWalker::causeOf(const struct stat& st,
                                                      uid_t before, uid_t after,
                                                      const Placing& seen,
                                                      std::string place,
                                                      bool holder) const {
  auto c = std::make_shared<TrustCause>();
  using Kind = TrustCause::Kind;
  c->place = std::move(place);
  c->holder = holder;
  c->mode = st.st_mode;
  c->owner = st.st_uid;
  c->group = st.st_gid;
  c->first = after;
  if (holder && !seen.asked) {
    c->kind = Kind::kUnseen;
  } else if (after != kNoOne) {
    // Lowered from root to one account: its own directory, or a volume
    // that it mounted.
    c->kind = seen.volume == after && seen.sole != after ? Kind::kMountedBy
                                                         : Kind::kOwner;
  } else if (seen.sole == kNoOne) {
    if ((st.st_mode & S_IWOTH) != 0) {
      c->kind = Kind::kOthersWrite;
    } else if ((st.st_mode & S_IWGRP) != 0 && !ownGroup(st)) {
      c->kind = receiving_ && st.st_uid == receiving_->uid ? Kind::kSharedGroup
                                                           : Kind::kGroupWrite;
    } else {
      c->kind = Kind::kAcl;
    }
  } else if (seen.volume == kNoOne) {
    // The owner alone writes it, but its volume speaks for no one.
    c->kind = !seen.asked            ? Kind::kVolumeUnknown
              : seen.v.ignoresOwners ? Kind::kOwnersIgnored
                                     : Kind::kNosuidVolume;
  } else {
    // Two accounts: the one trusted before, or else the volume's, and
    // the other, the volume's or else the owner.
    c->kind = Kind::kTwoAccounts;
    c->first = before != 0 ? before : seen.volume;
    c->second =
        seen.volume != 0 && seen.volume != c->first ? seen.volume : seen.sole;
  }
  return c;
}

// The entry that the walk is about: the path as given up to it, or, inside
// a link's text, the text up to it, in the text of each link that led
// there.
//
// The link texts are an account's, up to 4096 bytes each and up to the
// kernel's 40 links deep, and a walk may take thousands of steps inside
// them, each of which may keep an entry's name: only the end of each text
// up to the entry is shown, so that neither the reason nor the work of
// keeping it grows with what the account wrote.
std::string PathWalker::shownEntry() const {
  if (texts_.empty()) return std::string(shown_);
  constexpr size_t kShown = 256;
  auto append = [&](std::string& s, std::string_view text, size_t upTo) {
    const std::string_view t = text.substr(0, upTo);
    if (t.size() > kShown) {
      s += "...";
      s.append(t.substr(t.size() - kShown));
    } else {
      s.append(t);
    }
  };
  std::string s;
  append(s, texts_.back().first, texts_.back().second);
  s += " (in the text of the link ";
  for (size_t i = texts_.size() - 1; i-- > 0;) {
    append(s, texts_[i].first, texts_[i].second);
    s += ", in the text of the link ";
  }
  s.append(shown_);
  s += ")";
  return s;
}

std::string PathWalker::nameOf(uid_t uid) const {
  if (uid == kNoOne) return "no one";
  const std::string name = names_ ? names_->user(uid) : "";
  std::string id = std::to_string(uid);
  if (name.empty()) return id;
  return name + " (" + id + ")";
}

std::string PathWalker::groupOf(gid_t gid) const {
  const std::string name = names_ ? names_->group(gid) : "";
  std::string id = std::to_string(gid);
  if (name.empty()) return id;
  return name + " (" + id + ")";
}

void PathWalker::refuse(Refusal::Kind kind, uid_t trust, uid_t owner,
                        const Entry& target,
                        const std::shared_ptr<const TrustCause>* cause) {
  // The first that broke the rule is the one that its callers refuse.
  if (crossed_) return;
  crossed_ =
      Refusal{kind,           shownEntry(), trust, owner, target.st.st_uid,
              target.isDir(), nullptr};
  if (cause != nullptr) crossed_->cause = *cause;
}

// Why one account, or no one, places the entries of the directory that
// the cause is about.
std::string PathWalker::causeWords(const TrustCause& c) const {
  using Kind = TrustCause::Kind;
  std::string d = c.place;
  if (c.place.empty()) d = "the working directory";
  if (c.holder) d = "the directory that holds " + d;
  switch (c.kind) {
    case Kind::kOwner:
      return d + " is " + nameOf(c.first) +
             "'s, and no one else may write to it";
    case Kind::kMountedBy:
      return d + " is on a volume that " + nameOf(c.first) +
             " mounted, which grants no privileges";
    case Kind::kOthersWrite:
      return d + ((c.mode & S_ISVTX) != 0 ? " is sticky and" : " is") +
             " writable by every account";
    case Kind::kGroupWrite:
      return "the group " + groupOf(c.group) + " may write to " + d;
    case Kind::kSharedGroup:
      return "the group " + groupOf(c.group) + " may write to " + d +
             ", the receiving account " + nameOf(c.owner) +
             "'s own directory, and that group is not " + nameOf(c.owner) +
             "'s alone";
    case Kind::kAcl:
      return "an access control list lets other accounts change what "
             "stands in " +
             d;
    case Kind::kNosuidVolume:
      return d +
             " is on a volume that grants no privileges (nosuid), which no "
             "account is recorded as having mounted, so its owners are "
             "whatever its author wrote";
    case Kind::kOwnersIgnored:
      return d + " is on a volume that ignores owners";
    case Kind::kVolumeUnknown:
      return "the volume that holds " + d +
             " could not be asked who mounted it";
    case Kind::kTwoAccounts:
      return d + " is placed by " + nameOf(c.second) + ", within what " +
             nameOf(c.first) + " places";
    case Kind::kUnseen:
      return d + " could not be looked at again";
  }
  return d;
}

std::string PathWalker::words(const Refusal& r) const {
  using Kind = Refusal::Kind;
  const std::string see = " (see fshelper(1), SECURITY)";
  const std::string what = r.targetIsDir ? "a directory" : "a file";
  switch (r.kind) {
    case Kind::kLinkNotRoots:
      return r.entry + " is a symbolic link that " + nameOf(r.owner) +
             " owns, in a directory where only root places entries; with "
             "root's powers, a link there is followed only when root owns "
             "it" +
             see;
    case Kind::kLinkOfAccount: {
      std::string where = "in a directory where " + nameOf(r.trust);
      if (r.cause && r.cause->kind == TrustCause::Kind::kMountedBy) {
        where += " places entries, as " + causeWords(*r.cause);
      } else {
        where += " places entries";
      }
      return r.entry + " is a symbolic link " + where +
             "; with root's powers, such a link is followed only to what " +
             nameOf(r.trust) + " owns or alone places, and this one leads to " +
             what + " that " + nameOf(r.target) + " owns" + see;
    }
    case Kind::kLinkOfNoOne:
      return r.entry +
             " is a symbolic link in a directory where no one in particular "
             "places entries, as " +
             (r.cause ? causeWords(*r.cause) : "nothing there is anyone's") +
             "; with root's powers, a link there is never followed" + see;
    case Kind::kProcLink:
      return r.entry +
             " is a /proc link, which the kernel makes lead wherever a "
             "process stands in its own view of the mounts, so no one's "
             "ownership vouches for it; with root's powers, no /proc link "
             "but self and thread-self is followed" +
             see;
    case Kind::kMovedUp:
      return r.entry +
             " no longer leads back to the directory that the walk came "
             "through, so a directory on the way was moved during the run; "
             "with root's powers, a .. is followed only back the way the "
             "walk came" +
             see;
    case Kind::kLeftLinkTarget:
      return r.entry + " climbs above where " + nameOf(r.trust) +
             "'s link led, onto a directory that " + nameOf(r.owner) +
             " owns; with root's powers, a .. beyond a link that an account "
             "chose must land on that account's own directory" +
             see;
    case Kind::kRenamedOver:
      return r.entry + " is a directory that " + nameOf(r.owner) +
             " owns, where this run had just made its own, so someone renamed "
             "it over the new one; with root's powers, only a directory that "
             "this run made or found is used" +
             see;
  }
  return r.entry;
}

std::string PathWalker::whyCrossed() const {
  return crossed_ ? words(*crossed_) : std::string();
}

std::string PathWalker::whyNotMade() const {
  return notMade_ ? words(*notMade_) : std::string();
}

}  // namespace fshelper
