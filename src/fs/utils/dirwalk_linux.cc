// Linux: O_PATH handles. Opening one needs no read permission on the
// directory, only the search permission that a plain path lookup needs too,
// so root on a file system that maps root to another account (NFS with
// root squashing) reaches every directory that the plain calls reach.
#include <fcntl.h>
#include <unistd.h>

#include "fs/utils/dirwalk_sys.h"

namespace fshelper {

int SysOpenDir(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// fchown refuses an O_PATH descriptor; fchownat with an empty name acts on
// it directly.
int SysChownFd(int fd, uid_t uid) {
  return ::fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH);
}

}  // namespace fshelper
