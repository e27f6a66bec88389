// macOS 11 has no open flag that yields a handle without read permission
// (O_PATH is Linux's; O_SEARCH came with macOS 13), so a directory is
// opened for reading. Root reads every directory, except on a network file
// system that maps root to another account, where a directory that root
// may search but not read stops the walk with "permission denied". Nor can
// a link be opened to read its text, so the walk looks at a link again
// after reading it, and a link that changed in between is not followed.
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <vector>

#include "fs/utils/dirwalk.h"
#include "fs/utils/dirwalk_sys.h"

#if __has_include(<membership.h>)
#include <membership.h>
#else
// The cross build's SDK lacks the header; the call is in libSystem.
extern "C" int mbr_uuid_to_id(const uuid_t uu, id_t* id, int* id_type);
#define ID_TYPE_UID 0
#endif

namespace fshelper {

namespace {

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
  // MAXSYMLINKS of the macOS kernel.
  int maxLinks() const override { return 32; }

  int openDir(int dirfd, const char* name) override {
    return ::openat(dirfd, name,
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    out->ignoresOwners = (fs.f_flags & MNT_IGNORE_OWNERSHIP) != 0;
    out->mountedBy = fs.f_owner;
    return 0;
  }

  bool aclLetsOthersChange(int fd, uid_t owner) override {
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
      acl_permset_t perms;
      acl_flagset_t flags;
      if (::acl_get_tag_type(entry, &tag) != 0 ||
          ::acl_get_permset(entry, &perms) != 0 ||
          ::acl_get_flagset_np(entry, &flags) != 0) {
        rule.changesEntries = true;
        rules.push_back(rule);
        continue;
      }
      rule.allow = tag == ACL_EXTENDED_ALLOW;
      rule.inheritOnly = ::acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1;
      for (acl_perm_t p : {ACL_ADD_FILE, ACL_ADD_SUBDIRECTORY, ACL_DELETE_CHILD,
                           ACL_WRITE_SECURITY, ACL_CHANGE_OWNER}) {
        if (::acl_get_perm_np(perms, p) == 1) rule.changesEntries = true;
      }
      rule.ofOwner = namesUser(entry, owner);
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
