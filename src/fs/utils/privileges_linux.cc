// Linux: capabilities by capget(2) and capset(2), made directly so that no
// library is needed, and the kernel's own word on secure-execution mode.
#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fs/utils/privileges.h"

namespace fshelper {

namespace {

struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

  int get() { return static_cast<int>(::syscall(SYS_capget, &header, data)); }
  int set() { return static_cast<int>(::syscall(SYS_capset, &header, data)); }

  uint64_t effective() const {
    return uint64_t{data[1].effective} << 32 | data[0].effective;
  }
  uint64_t permitted() const {
    return uint64_t{data[1].permitted} << 32 | data[0].permitted;
  }
};

// A failed system call of the name op, as an error value.
Error failed(const char* op) {
  return Error::Wrap("%s: %w", {op}, Error::Errno(errno));
}

class LinuxPrivilegeSys final : public PrivilegeSys {
 public:
  // Set for set-user-ID, set-group-ID and file-capability binaries, and by
  // security modules that ask for it; never for a caller's own powers.
  bool secureExecution() override { return ::getauxval(AT_SECURE) != 0; }
  uid_t realUser() override { return ::getuid(); }
  gid_t realGroup() override { return ::getgid(); }

  Error resetGroupIds(gid_t gid) override {
    return ::setresgid(gid, gid, gid) == 0 ? Error() : failed("setresgid");
  }

  Error resetUserIds(uid_t uid) override {
    return ::setresuid(uid, uid, uid) == 0 ? Error() : failed("setresuid");
  }

  // The inheritable set is the caller's and stays; without permitted
  // capabilities it grants nothing to this process or what it might run.
  Error dropCapabilities() override {
    Capabilities caps;
    if (caps.get() != 0) return failed("capget");
    for (auto& d : caps.data) d.effective = d.permitted = 0;
    return caps.set() == 0 ? Error() : failed("capset");
  }

  Error checkDropped(uid_t uid, gid_t gid, bool capabilities) override {
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (::getresuid(&r, &e, &s) != 0) return failed("getresuid");
    if (::getresgid(&rg, &eg, &sg) != 0) return failed("getresgid");
    if (r != uid || e != uid || s != uid || rg != gid || eg != gid ||
        sg != gid) {
      return Error::Wrap("%s: %w", {"setresuid"}, Error::Errno(EPERM));
    }
    if (!capabilities) return Error();
    Capabilities caps;
    if (caps.get() != 0) return failed("capget");
    if (caps.effective() != 0 || caps.permitted() != 0) {
      return Error::Wrap("%s: %w", {"capset"}, Error::Errno(EPERM));
    }
    return Error();
  }
};

}  // namespace

PrivilegeSys& PlatformPrivilegeSys() {
  static LinuxPrivilegeSys sys;
  return sys;
}

bool RunsWithRootPowers() {
  Capabilities caps;
  const bool failed = caps.get() != 0;
  return HoldsPowersPastTheAccount(::geteuid(), failed, caps.effective());
}

}  // namespace fshelper
