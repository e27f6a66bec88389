// The two calls of the descriptor walk that differ between platforms.
#ifndef FSHELPER_FS_UTILS_DIRWALK_SYS_H_
#define FSHELPER_FS_UTILS_DIRWALK_SYS_H_

#include <sys/types.h>

namespace fshelper {

// Opens the directory `name` of dirfd as a handle for the walk, without
// following a final symbolic link. Returns the descriptor, or -1 with errno
// set. The caller repeats it after EINTR.
int SysOpenDir(int dirfd, const char* name);

// Makes uid the owner of what fd refers to, with the group unchanged.
// Returns 0, or -1 with errno set. The caller repeats it after EINTR.
int SysChownFd(int fd, uid_t uid);

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_DIRWALK_SYS_H_
