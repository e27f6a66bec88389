// Linux: O_PATH handles. Opening one needs no read permission on the
// directory, only the search permission that a plain path lookup needs too,
// so root on a file system that maps root to another account (NFS with
// root squashing) reaches every directory that the plain calls reach.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "fs/utils/dirwalk.h"
#include "fs/utils/dirwalk_sys.h"
#include "fs/utils/volume.h"
#include "internal/io.h"
#include "internal/retry.h"

namespace fshelper {

namespace {

// The account that mounted the FUSE volume holding fd, from the mount's
// user_id= option, found by the mount ID that statx gives (Linux 5.8 and
// later). While fd is open its mount, and so its ID, stays. The table is
// read only for a FUSE volume mounted nosuid, which is rare.
std::optional<uid_t> fuseUser(int fd) {
  struct statx stx;
  if (retry([&] {
        return ::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW,
                       STATX_MNT_ID, &stx);
      }) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  Buffer table;
  size_t len = 0;
  if (ReadWholeFile("/proc/self/mountinfo", &table, &len)) return std::nullopt;
  return LinuxFuseMountUser(std::string_view(table.get(), len), stx.stx_mnt_id);
}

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
    return retry([&] { return ::fstatfs(dirfd, &fs); }) == 0 &&
           static_cast<long>(fs.f_type) == kLinuxProcSuperMagic;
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

  // The kernel knows a process's groups from its credentials alone, which
  // login sets from the group files.
  bool groupsListedWhole() const override { return true; }

  // No Linux file system ignores owners outright: those without owners of
  // their own show the one named at mount time, which a placer can be.
  int volume(int fd, Volume* out) override {
    struct statfs fs;
    if (retry([&] { return ::fstatfs(fd, &fs); }) != 0) return -1;
    const long type = static_cast<long>(fs.f_type);
    const unsigned long flags = static_cast<unsigned long>(fs.f_flags);
    std::optional<uid_t> user;
    if (type == kLinuxFuseSuperMagic && (flags & kLinuxStNosuid) != 0) {
      user = fuseUser(fd);
    }
    *out = LinuxVolumeFromStatfs(type, flags, user);
    return 0;
  }

  // Without the group write bit, a POSIX ACL grants no one else write
  // access. With it, the list is read through the descriptor's entry in
  // /proc, since an O_PATH descriptor has no attributes of its own to
  // give; a list that cannot be read counts as one that lets others in.
  bool aclLetsOthersChange(int fd, const struct stat& dir) override {
    if ((dir.st_mode & S_IWGRP) == 0) return false;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    char value[4 + 8 * 64];
    const ssize_t n = retry([&] {
      return ::getxattr(self.c_str(), "system.posix_acl_access", value,
                        sizeof value);
    });
    if (n < 0) return errno != ENODATA && errno != ENOTSUP;
    return LinuxAclLetsOthersWrite(std::string_view(value, size_t(n)),
                                   dir.st_uid);
  }
};

}  // namespace

WalkSys& PlatformWalkSys() {
  static LinuxWalkSys sys;
  return sys;
}

}  // namespace fshelper
