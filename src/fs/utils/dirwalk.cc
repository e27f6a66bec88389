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
  before("openat", name);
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
  std::string cname(name);
  before("fstatat", name);
  struct stat st;
  if (retry([&] {
        return ::fstatat(dirfd, cname.c_str(), &st, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    return failed(errno);
  }
  if (S_ISLNK(st.st_mode) && follow) return followLink(dirfd, name, st);
  if (S_ISDIR(st.st_mode)) return openDir(dirfd, name);
  Entry e;
  e.st = st;
  return e;
}

Entry PathWalker::followLink(int dirfd, std::string_view name,
                             const struct stat& link) {
  if (++links_ > kMaxLinks) return failed(ELOOP);
  std::string cname(name);
  before("readlinkat", name);
  char text[PATH_MAX];
  ssize_t n = retry(
      [&] { return ::readlinkat(dirfd, cname.c_str(), text, sizeof text); });
  if (n < 0) return failed(errno);
  if (static_cast<size_t>(n) == sizeof text) return failed(ENAMETOOLONG);
  Entry target = walkText(dirfd, std::string_view(text, size_t(n)));
  if (target.err == 0 && link.st_uid != 0 && target.st.st_uid != link.st_uid) {
    unsafe_ = true;
  }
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
  if (text.front() == '/') {
    cur = openStart(true);
  } else {
    cur = openDir(dirfd, ".");
  }
  while (cur.err == 0) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    if (text.empty()) break;
    if (!cur.isDir()) return failed(ENOTDIR);
    size_t slash = text.find('/');
    std::string_view elem = text.substr(0, slash);
    text.remove_prefix(elem.size());
    Entry next = lookup(cur.fd.get(), elem, true);
    cur = std::move(next);
  }
  if (cur.err == 0 && mustBeDir && !cur.isDir()) return failed(ENOTDIR);
  return cur;
}

int PathWalker::makeDir(int dirfd, std::string_view name) {
  std::string cname(name);
  before("mkdirat", name);
  if (retry([&] { return ::mkdirat(dirfd, cname.c_str(), 0755); }) != 0) {
    return errno;
  }
  return 0;
}

int PathWalker::chownDir(int fd, uid_t uid) {
  struct stat st;
  before("fstat", "");
  if (retry([&] { return ::fstat(fd, &st); }) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  before("fchown", "");
  if (retry([&] { return SysChownFd(fd, uid); }) != 0) return errno;
  return 0;
}

}  // namespace fshelper
