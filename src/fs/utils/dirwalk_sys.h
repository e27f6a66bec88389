// The calls of the descriptor walk that differ between platforms.
#ifndef FSHELPER_FS_UTILS_DIRWALK_SYS_H_
#define FSHELPER_FS_UTILS_DIRWALK_SYS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace fshelper {

// Opens the directory `name` of dirfd as a handle for the walk, without
// following a final symbolic link. Returns the descriptor, or -1 with errno
// set. The caller repeats it after EINTR, as every call here.
int SysOpenDir(int dirfd, const char* name);

// Opens a handle on the entry `name` of dirfd itself, whatever it is and
// without following it, where the platform has such handles; elsewhere -1
// with ENOTSUP. A handle on a link reads its text, so the owner and the
// text that the walk judges are those of one link.
int SysOpenEntry(int dirfd, const char* name);

// Reads the text of the link open at fd, a handle from SysOpenEntry.
ssize_t SysReadLinkFd(int fd, char* buf, size_t size);

// Whether the links in the directory at dirfd are the kernel's own: those
// of Linux's /proc, such as /proc/PID/root, lead to an object and not to
// the path in their text, so only the kernel can follow them.
bool SysKernelLinks(int dirfd);

// Follows the link `name` of dirfd the kernel's way and opens a handle on
// what it leads to.
int SysOpenFollowing(int dirfd, const char* name);

// Whether the kernel refuses root a link that someone else owns in a
// sticky, world-writable directory (Linux's fs.protected_symlinks).
bool SysProtectedSymlinks();

// Whether two looks at a name saw the same file, unchanged in between.
bool SysSameFile(const struct stat& a, const struct stat& b);

// Makes uid the owner of what fd refers to, with the group unchanged.
// Returns 0, or -1 with errno set.
int SysChownFd(int fd, uid_t uid);

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_DIRWALK_SYS_H_
