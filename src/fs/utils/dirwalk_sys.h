// The calls of the descriptor walk, behind one interface, so that the walk
// itself is the same code on every platform and a test can play another
// platform's calls on this one.
#ifndef FSHELPER_FS_UTILS_DIRWALK_SYS_H_
#define FSHELPER_FS_UTILS_DIRWALK_SYS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "fs/utils/volume.h"

namespace fshelper {

// Each call returns as the system call does: -1 (or false) with errno set
// on failure. The walk repeats a call after EINTR.
class WalkSys {
 public:
  virtual ~WalkSys() = default;

  // The most links that one lookup may follow: 40 on Linux, 32 on macOS.
  virtual int maxLinks() const = 0;

  // Opens the directory `name` of dirfd as a handle for the walk, without
  // following a final symbolic link: anything else, a link included, fails
  // with ENOTDIR (or ELOOP).
  virtual int openDir(int dirfd, const char* name) = 0;

  // Opens a handle on the entry `name` of dirfd itself, whatever it is and
  // without following it, where the platform has such handles; elsewhere
  // -1 with ENOTSUP. A handle on a link reads its text, so the owner and
  // the text that the walk judges are those of one link.
  virtual int openEntry(int dirfd, const char* name) = 0;

  // Reads the text of the link open at fd, a handle from openEntry.
  virtual ssize_t readLinkFd(int fd, char* buf, size_t size) = 0;

  // Whether the links in the directory at dirfd are the kernel's own: those
  // of Linux's /proc, such as /proc/PID/root, lead to an object and not to
  // the path in their text, so only the kernel can follow them.
  virtual bool kernelLinks(int dirfd) = 0;

  // Follows the link `name` of dirfd the kernel's way and opens a handle on
  // what it leads to.
  virtual int openFollowing(int dirfd, const char* name) = 0;

  // Whether the kernel refuses root a link that someone else owns in a
  // sticky, world-writable directory (Linux's fs.protected_symlinks).
  virtual bool protectedSymlinks() = 0;

  // Makes uid the owner of the directory open at fd, group unchanged.
  virtual int chownFd(int fd, uid_t uid) = 0;

  // The volume holding fd.
  virtual int volume(int fd, Volume* out) = 0;

  // Whether an access control list on the directory at fd, whose stat is
  // `dir`, lets anyone but its owner change what stands in it. Linux shows
  // an ACL's grants in the group write bit, which cannot tell them from the
  // owning group's: only a directory with that bit set needs its list read.
  virtual bool aclLetsOthersChange(int fd, const struct stat& dir) = 0;

  // Whether a group's members can be listed whole: everyone whom the kernel
  // lets act as a member is named in the account and group files. Where
  // they cannot, as on macOS, whose kernel asks the directory service about
  // nested groups and members that no list shows, no group is an account's
  // alone.
  virtual bool groupsListedWhole() const = 0;

  // The calls that every platform has, the same way.
  virtual int statAt(int dirfd, const char* name, struct stat* st);
  virtual int statFd(int fd, struct stat* st);
  virtual ssize_t readLinkAt(int dirfd, const char* name, char* buf,
                             size_t size);
  virtual int makeDirAt(int dirfd, const char* name, mode_t mode);
};

// This platform's calls.
WalkSys& PlatformWalkSys();

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_DIRWALK_SYS_H_
