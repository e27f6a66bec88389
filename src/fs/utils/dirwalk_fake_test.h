// System calls for the descriptor walk in tests: this platform's own, or
// ones that behave here as macOS's do, so that the walk's macOS flow runs on
// Linux; either with the kernel settings and file-system traits that a test
// wants to play.
#ifndef FSHELPER_FS_UTILS_DIRWALK_FAKE_TEST_H_
#define FSHELPER_FS_UTILS_DIRWALK_FAKE_TEST_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>

#include "fs/utils/dirwalk.h"
#include "fs/utils/dirwalk_sys.h"

namespace fshelper {

#if defined(__linux__)
// The Linux layer's statx, which it asks for the mount ID of a FUSE volume,
// is this test binary's own (dirwalk_linux_test.cc), which counts its calls
// on a FUSE volume's descriptor from now on and fails the one numbered
// failAt (the next is 1; 0 for none) with EPERM. That call still leaves in
// the buffer the answer it would have given, as a buffer may hold an
// earlier call's answer for the same volume: only a caller that reads the
// buffer after a failure sees it.
void CountStatx(int failAt);
// The calls counted since then.
int StatxCalls();
#endif

class TestWalkSys : public WalkSys {
 public:
  // This platform's calls, or macOS's with either answer that macOS may
  // give to an open with O_DIRECTORY and O_NOFOLLOW of a name where a link
  // stands. XNU's generic open checks O_DIRECTORY before it looks at
  // O_NOFOLLOW, and so fails with ENOTDIR, as Linux does; but a file system
  // that implements compound open (VNOP_COMPOUND_OPEN) makes those checks
  // itself, and for a link O_NOFOLLOW alone gives ELOOP. APFS's sources are
  // not public, so which of the two it gives is not known: the walk must
  // take either as a link standing there, and the macOS flow plays both.
  enum class Calls { kPlatform, kDarwin, kDarwinLinksLoop };
  // For the names of parameterized tests.
  friend void PrintTo(Calls calls, std::ostream* os) {
    switch (calls) {
      case Calls::kPlatform:
        *os << "platform calls";
        break;
      case Calls::kDarwin:
        *os << "macOS calls";
        break;
      case Calls::kDarwinLinksLoop:
        *os << "macOS calls, ELOOP for a link";
        break;
    }
  }

  explicit TestWalkSys(Calls calls)
      : darwin_(calls != Calls::kPlatform),
        linksLoop_(calls == Calls::kDarwinLinksLoop) {}

  // Linux's fs.protected_symlinks; unset, the platform's own (macOS has
  // none).
  std::optional<bool> protectedLinks;
  // Change times that tell nothing, as on HFS+, where a rename leaves a
  // file's change time alone: every look at a name sees none.
  bool changeTimesSayNothing = false;
  // Sees, and may alter, every stat of a name that the walk takes.
  std::function<void(const char* name, struct stat* st)> onStatAt;
  // Play volumes and access control lists, by the directory's stat. A
  // volume of none is a query that fails.
  std::function<std::optional<Volume>(const struct stat& dir)> volumeOf;
  std::function<bool(const struct stat& dir)> aclOthers;
  // Play directories that root may search but not read, as macOS 11 and 12
  // see them: opening one fails with this error number, or 0 for none.
  std::function<int(const struct stat& dir)> unreadable;
  // Play the walk's own needs failing, as when memory or descriptors run
  // out: opening `name` as a directory fails with the error number that
  // this returns, or not for 0; and so does a look (fstat) at an open
  // directory, by its stat.
  std::function<int(const char* name)> openFails;
  std::function<int(const struct stat& dir)> statFdFails;
  // Play links whose text is empty, by the link's stat: Linux cannot make
  // one, but another system's volume may hold one, and reading it then
  // gives nothing.
  std::function<bool(const struct stat& link)> emptyLink;

  int maxLinks() const override { return darwin_ ? 32 : platform().maxLinks(); }

  bool groupsListedWhole() const override {
    return !darwin_ && platform().groupsListedWhole();
  }

  // macOS has no O_PATH: a directory is opened for reading, and a link
  // fails it with ENOTDIR, as here, or with ELOOP (see Calls).
  int openDir(int dirfd, const char* name) override {
    if (openFails) {
      if (int err = openFails(name)) {
        errno = err;
        return -1;
      }
    }
    if (!darwin_) return platform().openDir(dirfd, name);
    const int fd =
        ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR && linksLoop_) {
      struct stat st;
      if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      } else {
        errno = ENOTDIR;
      }
    }
    struct stat st;
    if (fd >= 0 && unreadable && ::fstat(fd, &st) == 0) {
      if (int err = unreadable(st)) {
        ::close(fd);
        errno = err;
        return -1;
      }
    }
    return fd;
  }

  int openEntry(int dirfd, const char* name) override {
    if (!darwin_) return platform().openEntry(dirfd, name);
    errno = ENOTSUP;
    return -1;
  }

  ssize_t readLinkFd(int fd, char* buf, size_t size) override {
    if (!darwin_) {
      struct stat st;
      if (emptyLink && ::fstat(fd, &st) == 0 && emptyLink(st)) return 0;
      return platform().readLinkFd(fd, buf, size);
    }
    errno = ENOTSUP;
    return -1;
  }

  ssize_t readLinkAt(int dirfd, const char* name, char* buf,
                     size_t size) override {
    struct stat st;
    if (emptyLink && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        emptyLink(st)) {
      return 0;
    }
    return WalkSys::readLinkAt(dirfd, name, buf, size);
  }

  // What a file system's links are is the file system's, not the calls':
  // /proc stays /proc.
  bool kernelLinks(int dirfd) override { return platform().kernelLinks(dirfd); }
  int openFollowing(int dirfd, const char* name) override {
    return platform().openFollowing(dirfd, name);
  }

  bool protectedSymlinks() override {
    if (protectedLinks) return *protectedLinks;
    return darwin_ ? false : platform().protectedSymlinks();
  }

  int chownFd(int fd, uid_t uid) override {
    if (!darwin_) return platform().chownFd(fd, uid);
    return ::fchown(fd, uid, static_cast<gid_t>(-1));
  }

  int volume(int fd, Volume* out) override {
    if (!volumeOf) return platform().volume(fd, out);
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    std::optional<Volume> v = volumeOf(st);
    if (!v) {
      errno = EIO;
      return -1;
    }
    *out = *v;
    return 0;
  }

  bool aclLetsOthersChange(int fd, const struct stat& dir) override {
    if (!aclOthers) return platform().aclLetsOthersChange(fd, dir);
    struct stat st;
    if (::fstat(fd, &st) != 0) return true;
    return aclOthers(st);
  }

  int statFd(int fd, struct stat* st) override {
    const int r = WalkSys::statFd(fd, st);
    if (r == 0 && statFdFails) {
      if (int err = statFdFails(*st)) {
        errno = err;
        return -1;
      }
    }
    return r;
  }

  int statAt(int dirfd, const char* name, struct stat* st) override {
    int r = WalkSys::statAt(dirfd, name, st);
    if (r == 0 && changeTimesSayNothing) ChangeTime(*st) = {};
    if (r == 0 && onStatAt) onStatAt(name, st);
    return r;
  }

 private:
  static WalkSys& platform() { return PlatformWalkSys(); }

  bool darwin_;
  bool linksLoop_;
};

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_DIRWALK_FAKE_TEST_H_
