// macOS 11 has no open flag that yields a handle without read permission
// (O_PATH is Linux's; O_SEARCH came with macOS 13), so a directory is
// opened for reading. Root reads every directory, except on a network file
// system that maps root to another account, where a directory that root
// may search but not read stops the walk with "permission denied". Nor can
// a link be opened to read its text, so the walk looks at a link again
// after reading it, and a link that changed in between is not followed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/utils/dirwalk_sys.h"

namespace fshelper {

int SysOpenDir(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int SysOpenEntry(int, const char*) {
  errno = ENOTSUP;
  return -1;
}

ssize_t SysReadLinkFd(int, char*, size_t) {
  errno = ENOTSUP;
  return -1;
}

bool SysKernelLinks(int) { return false; }

int SysOpenFollowing(int, const char*) {
  errno = ENOTSUP;
  return -1;
}

bool SysProtectedSymlinks() { return false; }

bool SysSameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid &&
         a.st_mode == b.st_mode &&
         a.st_ctimespec.tv_sec == b.st_ctimespec.tv_sec &&
         a.st_ctimespec.tv_nsec == b.st_ctimespec.tv_nsec;
}

int SysChownFd(int fd, uid_t uid) {
  return ::fchown(fd, uid, static_cast<gid_t>(-1));
}

}  // namespace fshelper
