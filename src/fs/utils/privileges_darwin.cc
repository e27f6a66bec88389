// macOS: no capabilities, and no call that sets the saved ids directly, so
// the ids are set in the ways that reset the saved ones too, and checked by
// trying to take the former ones back.
#include <unistd.h>

#include <cerrno>

#include "fs/utils/privileges.h"

namespace fshelper {

namespace {

Error failed(const char* op) {
  return Error::Wrap("%s: %w", {op}, Error::Errno(errno));
}

class DarwinPrivilegeSys final : public PrivilegeSys {
 public:
  // Set from the start for a process whose ids the binary's file changed.
  bool secureExecution() override { return ::issetugid() != 0; }
  uid_t realUser() override { return ::getuid(); }
  gid_t realGroup() override { return ::getgid(); }

  // setgid by a process whose effective user is root sets all three ids;
  // setregid sets the saved id with the effective one otherwise.
  Error resetGroupIds(gid_t gid) override {
    formerGid_ = ::getegid();
    formerUid_ = ::geteuid();
    if (formerUid_ == 0 && ::setgid(gid) != 0) return failed("setgid");
    return ::setregid(gid, gid) == 0 ? Error() : failed("setregid");
  }

  Error resetUserIds(uid_t uid) override {
    if (::geteuid() == 0 && ::setuid(uid) != 0) return failed("setuid");
    return ::setreuid(uid, uid) == 0 ? Error() : failed("setreuid");
  }

  Error dropCapabilities() override { return Error(); }

  Error checkDropped(uid_t uid, gid_t gid, bool) override {
    if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid ||
        ::getegid() != gid) {
      return Error::Wrap("%s: %w", {"setreuid"}, Error::Errno(EPERM));
    }
    // A saved id that was left would let these succeed.
    if ((formerUid_ != uid && ::seteuid(formerUid_) == 0) ||
        (formerGid_ != gid && ::setegid(formerGid_) == 0)) {
      return Error::Wrap("%s: %w", {"setreuid"}, Error::Errno(EPERM));
    }
    return Error();
  }

 private:
  uid_t formerUid_ = 0;
  gid_t formerGid_ = 0;
};

}  // namespace

PrivilegeSys& PlatformPrivilegeSys() {
  static DarwinPrivilegeSys sys;
  return sys;
}

bool RunsWithRootPowers() {
  return HoldsPowersPastTheAccount(::geteuid(), false, 0);
}

}  // namespace fshelper
