// macOS: no capabilities, and no call that sets the saved ids directly, so
// the ids are set in the ways that reset the saved ones too, and checked by
// trying to take the former ones back.
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "fs/utils/privileges.h"

namespace fshelper {

namespace {

Error failed(const char* op) {
  return Error::Wrap("%s: %w", {op}, Error::Errno(errno));
}

class DarwinPrivilegeSys final : public PrivilegeSys {
 public:
  // Set from the start for a process whose ids the binary's file changed,
  // and kept for one that a caller with split ids started.
  bool secureExecution() override { return ::issetugid() != 0; }

  Credentials credentials() override {
    Credentials c;
    c.ruid = ::getuid();
    c.euid = former_.uid = ::geteuid();
    c.rgid = ::getgid();
    c.egid = former_.gid = ::getegid();
    return c;
  }

  // Only a path leads to the file here, and a name that the caller chose
  // may lead elsewhere by now; so the file is never consulted.
  std::optional<ExecutedFile> executedFile() override { return std::nullopt; }

  // setgid by a process whose effective user is root sets all three ids;
  // otherwise setregid sets the saved id with the effective one.
  Error resetGroupIds(gid_t gid) override {
    if (::geteuid() == 0) {
      return ::setgid(gid) == 0 ? Error() : failed("setgid");
    }
    return ::setregid(gid, gid) == 0 ? Error() : failed("setregid");
  }

  Error resetUserIds(uid_t uid) override {
    if (::geteuid() == 0) {
      return ::setuid(uid) == 0 ? Error() : failed("setuid");
    }
    return ::setreuid(uid, uid) == 0 ? Error() : failed("setreuid");
  }

  Error dropCapabilities() override { return Error(); }

  // There is no call that shows the saved ids, so the former ones must be
  // impossible to take back; root can take any, and keeps root's powers.
  Error checkDropped(const Surrender& s) override {
    if (s.gid && (::getgid() != *s.gid || ::getegid() != *s.gid)) {
      return Error::Wrap("%s: %w", {"setregid"}, Error::Errno(EPERM));
    }
    if (s.uid && (::getuid() != *s.uid || ::geteuid() != *s.uid)) {
      return Error::Wrap("%s: %w", {"setreuid"}, Error::Errno(EPERM));
    }
    if (::geteuid() == 0) return Error();
    if (s.gid && former_.gid != *s.gid && ::setegid(former_.gid) == 0) {
      return Error::Wrap("%s: %w", {"setregid"}, Error::Errno(EPERM));
    }
    if (s.uid && former_.uid != *s.uid && ::seteuid(former_.uid) == 0) {
      return Error::Wrap("%s: %w", {"setreuid"}, Error::Errno(EPERM));
    }
    return Error();
  }

 private:
  struct {
    uid_t uid = 0;
    gid_t gid = 0;
  } former_;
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
