// macOS 11 has no open flag that yields a handle without read permission
// (O_PATH is Linux's), so a directory is opened for reading. Root reads
// every directory, except on a network file system that maps root to
// another account, where a directory that root may search but not read
// stops the walk with "permission denied".
#include <fcntl.h>
#include <unistd.h>

#include "fs/utils/dirwalk_sys.h"

namespace fshelper {

int SysOpenDir(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int SysChownFd(int fd, uid_t uid) {
  return ::fchown(fd, uid, static_cast<gid_t>(-1));
}

}  // namespace fshelper
