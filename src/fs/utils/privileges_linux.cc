// Linux: capabilities by capget(2) and capset(2), made directly so that no
// library is needed, and the kernel's own word on secure-execution mode.
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "fs/utils/privileges.h"

namespace fshelper {

namespace {

// Starts as a full set, so that a capget that reports success without
// filling it in (a stub that a seccomp filter makes) reads as powered.
struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {{~0u, ~0u, ~0u},
                                                           {~0u, ~0u, ~0u}};

  int get() { return static_cast<int>(::syscall(SYS_capget, &header, data)); }
  int set() { return static_cast<int>(::syscall(SYS_capset, &header, data)); }

  uint64_t effective() const {
    return uint64_t{data[1].effective} << 32 | data[0].effective;
  }
  uint64_t permitted() const {
    return uint64_t{data[1].permitted} << 32 | data[0].permitted;
  }
};

// Whether the process runs as root (real or effective) under
// SECBIT_NOROOT, which keeps root's id from granting root's powers. Bits
// that cannot be read (a seccomp filter may refuse the call) may hold it:
// the capabilities of a file that such a root runs would then be lent, and
// they are given up as if they were.
bool rootWithoutPowers() {
  if (::getuid() != 0 && ::geteuid() != 0) return false;
  const int bits = ::prctl(PR_GET_SECUREBITS);
  return bits < 0 || (bits & (1 << SECURE_NOROOT)) != 0;
}

// The ambient set, one capability at a time up to the last one that the
// kernel knows, where it refuses the number (and at the first, where it has
// no ambient set at all: before Linux 4.3); false if it cannot be read.
bool ambientSet(uint64_t* ambient) {
  *ambient = 0;
  for (int cap = 0; cap < 64; ++cap) {
    const int set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    if (set < 0) return errno == EINVAL;
    if (set > 0) *ambient |= uint64_t{1} << cap;
  }
  return true;
}

// What an id that was never filled in holds; no account has it, since the
// kernel takes -1 to mean "unchanged".
constexpr unsigned kUnset = static_cast<unsigned>(-1);

// A failed system call of the name op, as an error value.
Error failed(const char* op) {
  return Error::Wrap("%s: %w", {op}, Error::Errno(errno));
}

// A call of the name op that reported success and answered nothing.
Error unfilled(const char* op) {
  return Error::Wrap("%s: %w", {op}, Error::Errno(EPERM));
}

class LinuxPrivilegeSys final : public PrivilegeSys {
 public:
  // Set for set-user-ID, set-group-ID and file-capability binaries, and
  // also for a caller whose effective ids differ from its real ones or a
  // security module that asks for it.
  bool secureExecution() override {
    return ::getauxval(AT_SECURE) != 0 || rootWithoutPowers();
  }

  // No id is -1, and the kernel fills in all three ids or none, so a real
  // id left at -1 was never filled in: a seccomp filter may answer
  // success without doing anything, and ids read as 0 would look whole
  // and keep what was lent.
  Result<Credentials> credentials() override {
    Credentials c;
    c.ruid = kUnset;
    c.rgid = kUnset;
    uid_t suid;
    gid_t sgid;
    if (::getresuid(&c.ruid, &c.euid, &suid) != 0) {
      return {{}, failed("getresuid")};
    }
    if (c.ruid == kUnset) return {{}, unfilled("getresuid")};
    if (::getresgid(&c.rgid, &c.egid, &sgid) != 0) {
      return {{}, failed("getresgid")};
    }
    if (c.rgid == kUnset) return {{}, unfilled("getresgid")};
    c.rootWithoutPowers = rootWithoutPowers();
    return {c, Error()};
  }

  Error resetGroupIds(gid_t gid) override {
    return ::setresgid(gid, gid, gid) == 0 ? Error() : failed("setresgid");
  }

  Error resetUserIds(uid_t uid) override {
    return ::setresuid(uid, uid, uid) == 0 ? Error() : failed("setresuid");
  }

  // The inheritable set is the caller's and stays; the ambient set, which
  // must stay within the permitted one, is the caller's too.
  Error dropCapabilities() override {
    Capabilities caps;
    if (caps.get() != 0) return failed("capget");
    uint64_t ambient;
    if (!ambientSet(&ambient)) return failed("prctl");
    for (int i = 0; i < 2; ++i) {
      const auto keep = static_cast<uint32_t>(ambient >> (32 * i));
      caps.data[i].effective &= keep;
      caps.data[i].permitted &= keep;
    }
    return caps.set() == 0 ? Error() : failed("capset");
  }

  // Three equal ids cannot be changed back without a capability.
  Error checkDropped(const Surrender& s) override {
    uid_t r = kUnset, e, v;
    gid_t rg = kUnset, eg, vg;
    if (::getresuid(&r, &e, &v) != 0) return failed("getresuid");
    if (r == kUnset) return unfilled("getresuid");
    if (::getresgid(&rg, &eg, &vg) != 0) return failed("getresgid");
    if (rg == kUnset) return unfilled("getresgid");
    if (s.gid && (rg != *s.gid || eg != *s.gid || vg != *s.gid)) {
      return Error::Wrap("%s: %w", {"setresgid"}, Error::Errno(EPERM));
    }
    if (s.uid && (r != *s.uid || e != *s.uid || v != *s.uid)) {
      return Error::Wrap("%s: %w", {"setresuid"}, Error::Errno(EPERM));
    }
    if (!s.capabilities) return Error();
    Capabilities caps;
    if (caps.get() != 0) return failed("capget");
    uint64_t ambient;
    if (!ambientSet(&ambient)) return failed("prctl");
    if (((caps.effective() | caps.permitted()) & ~ambient) != 0) {
      return Error::Wrap("%s: %w", {"capset"}, Error::Errno(EPERM));
    }
    return Error();
  }

  // setresgid leaves the supplementary groups alone, and exec never adds
  // the group that a file lends to them.
  Result<std::vector<gid_t>> groupSlots() override { return {}; }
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
