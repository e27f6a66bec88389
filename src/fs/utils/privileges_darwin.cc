// macOS: no capabilities, and no call that sets the saved ids directly, so
// the ids are set in the ways that reset the saved ones too, and checked by
// trying to take the former ones back.
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fs/utils/privileges.h"

// The kernel's own getgroups, which reads the slots of this process's
// credential. Under _DARWIN_C_SOURCE or _DARWIN_UNLIMITED_GETGROUPS the
// headers bind the name to Libc's getgroups$DARWIN_EXTSN, which answers
// from the directory service for getuid() instead: a list that need not
// be the one that the kernel checks access by.
extern "C" int fshelperKernelGetgroups(int count,
                                       gid_t* groups) __asm("_getgroups");

namespace fshelper {

namespace {

Error failed(const char* op) {
  return Error::Wrap("%s: %w", {op}, Error::Errno(errno));
}

class DarwinPrivilegeSys final : public PrivilegeSys {
 public:
  // The kernel clears this at every exec and sets it only where the file
  // that was started lent ids (its set-user-ID or set-group-ID bit took
  // effect). A caller with split ids of its own starts a plain copy with
  // it clear, and that copy runs with the ids as the caller set them.
  bool secureExecution() override { return ::issetugid() != 0; }

  Result<Credentials> credentials() override {
    Result<Credentials> r;
    Credentials& c = r.value;
    c.ruid = ::getuid();
    c.euid = former_.uid = ::geteuid();
    c.rgid = ::getgid();
    c.egid = former_.gid = ::getegid();
    return r;
  }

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

  // Slot 0 holds the effective group; a change of it swaps the former one
  // into the slot where the kernel found the new one, so a caller whose
  // real group stood in a later slot keeps the lent group there.
  Result<std::vector<gid_t>> groupSlots() override {
    Result<std::vector<gid_t>> r;
    const int n = fshelperKernelGetgroups(0, nullptr);
    if (n < 0) return {{}, failed("getgroups")};
    r.value.resize(static_cast<size_t>(n));
    const int got = fshelperKernelGetgroups(n, r.value.data());
    if (got < 0) return {{}, failed("getgroups")};
    r.value.resize(static_cast<size_t>(got));
    return r;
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
