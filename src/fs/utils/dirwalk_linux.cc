// Linux: O_PATH handles. Opening one needs no read permission on the
// directory, only the search permission that a plain path lookup needs too,
// so root on a file system that maps root to another account (NFS with
// root squashing) reaches every directory that the plain calls reach.
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

#include "fs/utils/dirwalk_sys.h"

namespace fshelper {

namespace {

// From linux/magic.h, which is not always installed.
constexpr long kProcSuperMagic = 0x9fa0;

class LinuxWalkSys final : public WalkSys {
 public:
  // The kernel's own limit for one path lookup.
  int maxLinks() const override { return 40; }

  int openDir(int dirfd, const char* name) override {
    return ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }

  int openEntry(int dirfd, const char* name) override {
    return ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }

  ssize_t readLinkFd(int fd, char* buf, size_t size) override {
    return ::readlinkat(fd, "", buf, size);
  }

  bool kernelLinks(int dirfd) override {
    struct statfs fs;
    int r;
    do {
      r = ::fstatfs(dirfd, &fs);
    } while (r != 0 && errno == EINTR);
    return r == 0 && static_cast<long>(fs.f_type) == kProcSuperMagic;
  }

  int openFollowing(int dirfd, const char* name) override {
    return ::openat(dirfd, name, O_PATH | O_CLOEXEC);
  }

  // Read when it matters, which is rare: a link of another account in a
  // sticky, world-writable directory. A setting that cannot be read counts
  // as on, Debian's default, so that such a link is refused.
  bool protectedSymlinks() override {
    int fd;
    do {
      fd = ::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return true;
    char c = '1';
    ssize_t n;
    do {
      n = ::read(fd, &c, 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n != 1 || c != '0';
  }

  // fchown refuses an O_PATH descriptor; fchownat with an empty name acts
  // on it directly.
  int chownFd(int fd, uid_t uid) override {
    return ::fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH);
  }

  // Linux keeps no record of who mounted a volume; a path through one that
  // an account mounted is the caller's choice. Nor does any Linux file
  // system ignore owners outright: those without owners of their own show
  // the one named at mount time, which a placer can be.
  int volume(int, Volume* out) override {
    *out = Volume();
    return 0;
  }

  // A POSIX ACL's grants to others show in the group permission bits.
  bool aclLetsOthersChange(int, uid_t) override { return false; }
};

}  // namespace

WalkSys& PlatformWalkSys() {
  static LinuxWalkSys sys;
  return sys;
}

}  // namespace fshelper
