// macOS 11 has no open flag that yields a handle without read permission
// (O_PATH is Linux's; O_SEARCH came with macOS 13), so a directory is
// opened for reading. Root reads every directory but two kinds: the folders
// that the privacy controls guard (Desktop, Documents, Downloads) for a
// process without Full Disk Access, and, on a network file system that maps
// root to another account, a directory that root may search but not read.
// On macOS 13 and later such a directory is opened again for search only;
// before, or where that fails too, the walk reaches it without a handle.
// Nor can a link be opened to read its text, so the walk looks at a link
// again after reading it, and a link that changed in between is not
// followed.
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fs/utils/dirwalk.h"
#include "fs/utils/dirwalk_sys.h"
#include "fs/utils/volume.h"

#if __has_include(<membership.h>)
#include <membership.h>
#else
// The cross build's SDK lacks the header; the call is in libSystem.
extern "C" int mbr_uuid_to_id(const uuid_t uu, id_t* id, int* id_type);
#define ID_TYPE_UID 0
#endif

namespace fshelper {

namespace {

// The SDK of macOS 11 lacks these; macOS 13 added them with these values.
#ifndef O_SEARCH
constexpr int kOpenExec = 0x40000000;
constexpr int kOpenSearch = kOpenExec | O_DIRECTORY;
#else
constexpr int kOpenSearch = O_SEARCH;
#endif

// Whether the kernel is macOS 13's (Darwin 22) or later, which knows
// O_SEARCH. An older kernel might take the unknown bit for something else,
// so it is never given one.
bool kernelSearchesOnly() {
  static const bool knows = [] {
    struct utsname u;
    return ::uname(&u) == 0 && std::atoi(u.release) >= 22;
  }();
  return knows;
}

// Whether the qualifier of an ACL entry is the user `owner`.
bool namesUser(acl_entry_t entry, uid_t owner) {
  auto* who = static_cast<guid_t*>(acl_get_qualifier(entry));
  if (who == nullptr) return false;
  id_t id;
  int type;
  const bool same = mbr_uuid_to_id(who->g_guid, &id, &type) == 0 &&
                    type == ID_TYPE_UID && id == owner;
  acl_free(who);
  return same;
}

class DarwinWalkSys final : public WalkSys {
 public:
  // kauth asks the directory service whenever a credential's own list does
  // not settle a membership, and the service counts nested groups and the
  // accounts whose primary group it is, which no member list shows.
  bool groupsListedWhole() const override { return false; }

  // MAXSYMLINKS of the macOS kernel.
  int maxLinks() const override { return 32; }

  int openDir(int dirfd, const char* name) override {
    const int fd =
        ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || (errno != EACCES && errno != EPERM) ||
        !kernelSearchesOnly()) {
      return fd;
    }
    const int refused = errno;
    const int searchFd =
        ::openat(dirfd, name, kOpenSearch | O_NOFOLLOW | O_CLOEXEC);
    if (searchFd < 0 && errno != ENOTDIR && errno != ELOOP) errno = refused;
    return searchFd;
  }

  int openEntry(int, const char*) override {
    errno = ENOTSUP;
    return -1;
  }

  ssize_t readLinkFd(int, char*, size_t) override {
    errno = ENOTSUP;
    return -1;
  }

  bool kernelLinks(int) override { return false; }

  int openFollowing(int, const char*) override {
    errno = ENOTSUP;
    return -1;
  }

  bool protectedSymlinks() override { return false; }

  int chownFd(int fd, uid_t uid) override {
    return ::fchown(fd, uid, static_cast<gid_t>(-1));
  }

  int volume(int fd, Volume* out) override {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return -1;
    *out = darwin::VolumeFromStatfs(fs.f_flags, fs.f_owner);
    return 0;
  }

  bool aclLetsOthersChange(int fd, const struct stat& dir) override {
    const uid_t owner = dir.st_uid;
    acl_t acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
    if (acl == nullptr) {
      // No list, or a file system without them. Any other failure leaves
      // the directory to no one in particular.
      return errno != ENOENT && errno != ENOTSUP && errno != EOPNOTSUPP;
    }
    std::vector<AclRule> rules;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 0;
         which = ACL_NEXT_ENTRY) {
      AclRule rule;
      acl_tag_t tag;
      acl_flagset_t flags;
      acl_permset_mask_t mask;
      if (::acl_get_tag_type(entry, &tag) != 0 ||
          ::acl_get_permset_mask_np(entry, &mask) != 0 ||
          ::acl_get_flagset_np(entry, &flags) != 0) {
        rule.changesEntries = true;
        rules.push_back(rule);
        continue;
      }
      rule.allow = tag == ACL_EXTENDED_ALLOW;
      rule.inheritOnly = ::acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1;
      // The whole mask, since the kernel widens the generic rights into
      // the named ones only when it checks an access.
      rule.changesEntries = darwin::AclMaskChangesEntries(mask);
      // Resolving a qualifier asks the directory service; only an entry
      // that could matter is worth it.
      if (rule.allow && !rule.inheritOnly && rule.changesEntries) {
        rule.ofOwner = namesUser(entry, owner);
      }
      rules.push_back(rule);
    }
    ::acl_free(acl);
    return AclLetsOthersChange(rules);
  }
};

}  // namespace

WalkSys& PlatformWalkSys() {
  static DarwinWalkSys sys;
  return sys;
}

}  // namespace fshelper
