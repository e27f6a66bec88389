#include "fs/utils/dirwalk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "fs/utils/dirwalk_sys.h"

namespace fshelper {

namespace {

// The kernel's own limit for one path lookup.
constexpr int kMaxLinks = 40;

template <typename Call>
auto retry(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

Entry failed(int err) {
  Entry e;
  e.err = err;
  return e;
}

}  // namespace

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

Entry PathWalker::openStart(bool absolute) {
  return openDir(AT_FDCWD, absolute ? "/" : ".");
}

Entry PathWalker::openDir(int dirfd, std::string_view name) {
  std::string cname(name);
  before("open", name);
  Entry e;
  e.fd = UniqueFd(retry([&] { return SysOpenDir(dirfd, cname.c_str()); }));
  if (!e.fd) return failed(errno);
  // The descriptor, not the name, says what was opened.
  if (retry([&] { return ::fstat(e.fd.get(), &e.st); }) != 0) {
    return failed(errno);
  }
  return e;
}

Entry PathWalker::lookup(int dirfd, std::string_view name, bool follow) {
  return lookupIn(dirfd, name, follow, false);
}

Entry PathWalker::lookupIn(int dirfd, std::string_view name, bool follow,
                           bool inText) {
  std::string cname(name);
  char text[PATH_MAX];
  ssize_t n = -1;
  Entry e;
  before("look", name);
  UniqueFd handle;
  if (handles_) {
    // A directory is opened as one first: only then does the kernel mount
    // an automounted file system there, as a plain path lookup would.
    handle = UniqueFd(retry([&] { return SysOpenDir(dirfd, cname.c_str()); }));
    if (!handle && (errno == ENOTDIR || errno == ELOOP)) {
      handle =
          UniqueFd(retry([&] { return SysOpenEntry(dirfd, cname.c_str()); }));
    }
  }
  if (handle) {
    if (retry([&] { return ::fstat(handle.get(), &e.st); }) != 0) {
      return failed(errno);
    }
    if (S_ISDIR(e.st.st_mode)) {
      e.fd = std::move(handle);
    } else if (S_ISLNK(e.st.st_mode) && follow) {
      before("readlink", name);
      n = retry([&] { return SysReadLinkFd(handle.get(), text, sizeof text); });
      if (n < 0) return failed(errno);
      // Closed before the text is followed, so that a chain of links holds
      // no descriptor per link.
      handle = UniqueFd();
    }
  } else if (handles_ && errno != ENOTSUP) {
    return failed(errno);
  } else {
    if (retry([&] {
          return ::fstatat(dirfd, cname.c_str(), &e.st, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      return failed(errno);
    }
    if (S_ISDIR(e.st.st_mode)) {
      e = openDir(dirfd, name);
    } else if (S_ISLNK(e.st.st_mode) && follow) {
      before("readlink", name);
      n = retry([&] {
        return ::readlinkat(dirfd, cname.c_str(), text, sizeof text);
      });
      if (n < 0) return failed(errno);
      // The owner judged must be that of the link whose text was read: a
      // link swapped in between is not followed.
      struct stat again;
      if (retry([&] {
            return ::fstatat(dirfd, cname.c_str(), &again, AT_SYMLINK_NOFOLLOW);
          }) != 0) {
        return failed(errno);
      }
      if (!SysSameFile(e.st, again)) return failed(EAGAIN);
    }
  }
  if (n >= 0) {
    if (static_cast<size_t>(n) == sizeof text) return failed(ENAMETOOLONG);
    Entry target =
        followLink(dirfd, name, e.st, std::string_view(text, size_t(n)));
    target.viaLink = true;
    return target;
  }
  if (!inText && name == ".." && e.isDir() && via_ != 0 &&
      e.st.st_uid != via_) {
    unsafe_ = true;
  }
  return e;
}

// The kernel's fs.protected_symlinks, which binds root too: in a sticky,
// world-writable directory such as /tmp, a link is followed only when its
// owner is the follower or the directory's owner.
bool PathWalker::kernelRefuses(int dirfd, const struct stat& link) {
  if (link.st_uid == ::geteuid()) return false;
  struct stat dir;
  if (retry([&] { return ::fstat(dirfd, &dir); }) != 0) return false;
  const mode_t stickyOpen = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & stickyOpen) != stickyOpen || dir.st_uid == link.st_uid) {
    return false;
  }
  return SysProtectedSymlinks();
}

Entry PathWalker::followLink(int dirfd, std::string_view name,
                             const struct stat& link, std::string_view text) {
  if (++links_ > kMaxLinks) return failed(ELOOP);
  if (kernelRefuses(dirfd, link)) return failed(EACCES);
  // The account whose link, this one or one in its text, last chose where
  // the walk goes: a later ".." must not leave that account's directories.
  via_ = 0;
  Entry target;
  const bool kernelLink = SysKernelLinks(dirfd);
  if (kernelLink) {
    std::string cname(name);
    before("open", name);
    target.fd =
        UniqueFd(retry([&] { return SysOpenFollowing(dirfd, cname.c_str()); }));
    if (!target.fd) return failed(errno);
    if (retry([&] { return ::fstat(target.fd.get(), &target.st); }) != 0) {
      return failed(errno);
    }
    if (!S_ISDIR(target.st.st_mode)) target.fd = UniqueFd();
  } else {
    target = walkText(dirfd, text);
  }
  if (target.err == 0 && link.st_uid != 0 &&
      (target.st.st_uid != link.st_uid || kernelLink)) {
    // Past another account's link in /proc the walk would go on in that
    // account's own view of the mounts, where it may have mounted
    // anything.
    unsafe_ = true;
  }
  if (link.st_uid != 0) via_ = link.st_uid;
  return target;
}

// Resolves the text of a link the way the kernel does, from the directory
// that holds the link or from "/", following every link in it by the same
// rule.
Entry PathWalker::walkText(int dirfd, std::string_view text) {
  // An empty link leads nowhere.
  if (text.empty()) return failed(ENOENT);
  const bool mustBeDir = text.back() == '/';
  Entry cur;
  int curfd = dirfd;
  bool haveCur = false;
  if (text.front() == '/') {
    cur = openStart(true);
    if (cur.err != 0) return cur;
    curfd = cur.fd.get();
    haveCur = true;
  }
  for (;;) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    if (text.empty()) break;
    if (haveCur && !cur.isDir()) return failed(ENOTDIR);
    std::string_view elem = text.substr(0, text.find('/'));
    text.remove_prefix(elem.size());
    cur = lookupIn(curfd, elem, true, true);
    if (cur.err != 0) return cur;
    curfd = cur.fd.get();
    haveCur = true;
  }
  // A text of "." or "./" leads to the directory that holds the link.
  if (!haveCur) cur = openDir(dirfd, ".");
  if (cur.err == 0 && mustBeDir && !cur.isDir()) return failed(ENOTDIR);
  return cur;
}

int PathWalker::makeDir(int dirfd, std::string_view name) {
  std::string cname(name);
  before("mkdir", name);
  if (retry([&] { return ::mkdirat(dirfd, cname.c_str(), 0755); }) != 0) {
    return errno;
  }
  return 0;
}

bool PathWalker::stillAt(int parentfd, std::string_view name,
                         const struct stat& child) {
  std::string cname(name);
  before("look", name);
  struct stat st;
  if (retry([&] {
        return ::fstatat(parentfd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return false;
  }
  return st.st_dev == child.st_dev && st.st_ino == child.st_ino;
}

int PathWalker::chownDir(int fd, uid_t uid) {
  struct stat st;
  before("chown", "");
  if (retry([&] { return ::fstat(fd, &st); }) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (retry([&] { return SysChownFd(fd, uid); }) != 0) return errno;
  return 0;
}

}  // namespace fshelper
