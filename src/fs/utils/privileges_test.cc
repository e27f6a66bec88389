#include "fs/utils/privileges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#if defined(__linux__)
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>
#include <fstream>
#endif

namespace fshelper {
namespace {

constexpr uid_t kAccount = 4242;

// The capabilities that reach past the account, by the kernel's numbers;
// every other one of the kernel's list (0 to 40 in Linux 6) does not.
bool reachesPastTheAccount(int cap) {
  switch (cap) {
    case 0:   // CAP_CHOWN
    case 1:   // CAP_DAC_OVERRIDE
    case 2:   // CAP_DAC_READ_SEARCH
    case 3:   // CAP_FOWNER
    case 19:  // CAP_SYS_PTRACE
    case 21:  // CAP_SYS_ADMIN
    case 32:  // CAP_MAC_OVERRIDE
      return true;
    default:
      return false;
  }
}

TEST(PowersTest, Rule) {
  EXPECT_TRUE(HoldsPowersPastTheAccount(0, false, 0));
  EXPECT_FALSE(HoldsPowersPastTheAccount(kAccount, false, 0));
  // A set that could not be read may hold anything.
  EXPECT_TRUE(HoldsPowersPastTheAccount(kAccount, true, 0));
  for (int cap = 0; cap < 64; ++cap) {
    SCOPED_TRACE("capability " + std::to_string(cap));
    EXPECT_EQ(HoldsPowersPastTheAccount(kAccount, false, uint64_t{1} << cap),
              reachesPastTheAccount(cap));
  }
  // One among others that do not.
  EXPECT_TRUE(HoldsPowersPastTheAccount(
      kAccount, false, uint64_t{1} << 32 | uint64_t{1} << 4 | 1u << 5));
}

// What a process started in secure-execution mode gives up, by the ids it
// started with. 1000 is an account, 42 a group, 1 another account (daemon).
// The rule reads no file: whether the file still shows a set-ID bit, shows
// none, or cannot be read, a split id goes back all the same, since the
// file's owner may have changed it since it lent the id. Every run that
// does not end as a root with root's powers keeps only its ambient
// capabilities.
TEST(LentPowersTest, WhatTheFileLent) {
  constexpr uid_t kU = 1000;
  constexpr gid_t kG = 1000;
  struct {
    const char* what;
    Credentials c;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    bool capabilities;
  } cases[] = {
      {"an account runs a set-user-ID root copy",
       {kU, 0, kG, kG},
       kU,
       std::nullopt,
       true},
      {"an account runs a set-user-ID daemon copy",
       {kU, 1, kG, kG},
       kU,
       std::nullopt,
       true},
      {"an account runs a set-group-ID copy",
       {kU, kU, kG, 42},
       std::nullopt,
       kG,
       true},
      {"an account runs a copy that lends both", {kU, 0, kG, 42}, kU, kG, true},
      {"an account runs a file-capability copy",
       {kU, kU, kG, kG},
       std::nullopt,
       std::nullopt,
       true},
      {"an account with the real group 0 runs a set-group-ID copy",
       {kU, kU, 0, 42},
       std::nullopt,
       0,
       true},
      {"two accounts' ids", {kU, 1, kG, 42}, kU, kG, true},
      // Never up to a real id of 0: the lent id, which is less than
      // root's, becomes every id. The group goes back to root's.
      {"root runs a set-user-ID daemon copy, or acts as daemon",
       {0, 1, 0, 0},
       1,
       std::nullopt,
       true},
      {"root acting as daemon with the effective group 42",
       {0, 1, 0, 42},
       1,
       0,
       true},
      // Root keeps root's id and root's powers.
      {"root runs a set-group-ID copy", {0, 0, 0, 42}, std::nullopt, 0, false},
      {"root with another real group runs a set-group-ID copy",
       {0, 0, kG, 42},
       std::nullopt,
       kG,
       false},
      {"root runs a set-user-ID root copy",
       {0, 0, 0, 0},
       std::nullopt,
       std::nullopt,
       false},
      // Root whose id grants nothing is lent a file's capabilities.
      {"powerless root runs a copy",
       {0, 0, 0, 0, true},
       std::nullopt,
       std::nullopt,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Surrender s = WhatTheFileLent(c.c);
    EXPECT_EQ(s.uid, c.uid);
    EXPECT_EQ(s.gid, c.gid);
    EXPECT_EQ(s.capabilities, c.capabilities);
  }
}

// Plays the platform's answers and records the calls made of it.
class FakePrivilegeSys : public PrivilegeSys {
 public:
  bool secure = false;
  Credentials creds{kAccount, 0, 4343, 4343};
  // The group slots, the effective group first; with swapsSlots, a change
  // of the effective group moves them as XNU's does: the former one goes
  // into the slot where the new one is found, or is overwritten where the
  // new one is in none.
  std::vector<gid_t> slots;
  bool swapsSlots = false;
  // The call that fails, with EPERM.
  std::string failing;
  std::vector<std::string> calls;

  bool secureExecution() override { return secure; }
  Result<Credentials> credentials() override {
    if (failing != "getresuid") return {creds, Error()};
    return {creds, Error::Wrap("%s: %w", {"getresuid"}, Error::Errno(EPERM))};
  }
  Error resetGroupIds(gid_t g) override {
    if (swapsSlots && !slots.empty()) {
      const auto found = std::find(slots.begin() + 1, slots.end(), g);
      if (found != slots.end()) {
        std::swap(slots[0], *found);
      } else {
        slots[0] = g;
      }
    }
    return call("setresgid " + std::to_string(g));
  }
  Error resetUserIds(uid_t u) override {
    return call("setresuid " + std::to_string(u));
  }
  Error dropCapabilities() override { return call("capset"); }
  Error checkDropped(const Surrender& s) override {
    return call("check" + (s.uid ? " " + std::to_string(*s.uid) : "") +
                (s.gid ? " " + std::to_string(*s.gid) : "") +
                (s.capabilities ? " caps" : ""));
  }
  Result<std::vector<gid_t>> groupSlots() override {
    return {slots, call("getgroups")};
  }

 private:
  Error call(const std::string& what) {
    calls.push_back(what);
    const std::string op = what.substr(0, what.find(' '));
    if (op != failing) return Error();
    return Error::Wrap("%s: %w", {op}, Error::Errno(EPERM));
  }
};

// Outside secure-execution mode nothing is asked or changed; in it, the
// groups go first, then the user, then the capabilities, and the first
// failure stops the rest with an error that says what failed.
TEST(LentPowersTest, GivenUpInSecureExecutionOnly) {
  const std::string prefix =
      "can't give up the privileges of a set-user-ID, set-group-ID or "
      "file-capability binary: ";
  const std::vector<std::string> all = {"setresgid 4343", "setresuid 4242",
                                        "capset", "check 4242 4343 caps",
                                        "getgroups"};
  struct {
    const char* what;
    bool secure;
    Credentials creds;
    const char* failing;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {"a plain run", false, {kAccount, 0, 4343, 0}, "", {}, ""},
      {"lent to an account", true, {kAccount, 0, 4343, 0}, "", all, ""},
      // Split ids that root may have set itself go the same way: every
      // user id becomes the lower one.
      {"root acting as an account",
       true,
       {0, kAccount, 0, 0},
       "",
       {"setresuid 4242", "capset", "check 4242 caps"},
       ""},
      // Root keeps its ids and its powers.
      {"root", true, {0, 0, 0, 0}, "", {"check"}, ""},
      {"ids unread",
       true,
       {kAccount, 0, 4343, 0},
       "getresuid",
       {},
       prefix + "getresuid: operation not permitted"},
      {"groups refused",
       true,
       {kAccount, 0, 4343, 0},
       "setresgid",
       {"setresgid 4343"},
       prefix + "setresgid: operation not permitted"},
      {"user refused",
       true,
       {kAccount, 0, 4343, 0},
       "setresuid",
       {"setresgid 4343", "setresuid 4242"},
       prefix + "setresuid: operation not permitted"},
      {"capabilities refused",
       true,
       {kAccount, 0, 4343, 0},
       "capset",
       {"setresgid 4343", "setresuid 4242", "capset"},
       prefix + "capset: operation not permitted"},
      {"something left",
       true,
       {kAccount, 0, 4343, 0},
       "check",
       {"setresgid 4343", "setresuid 4242", "capset", "check 4242 4343 caps"},
       prefix + "check: operation not permitted"},
      {"group slots unread",
       true,
       {kAccount, 0, 4343, 0},
       "getgroups",
       all,
       prefix + "getgroups: operation not permitted"},
      // Root's group slots do not matter: it may take any group back.
      {"root with a lent group",
       true,
       {0, 0, 0, 4343},
       "getgroups",
       {"setresgid 0", "check 0"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrivilegeSys sys;
    sys.secure = c.secure;
    sys.creds = c.creds;
    sys.failing = c.failing;
    EXPECT_EQ(GiveUpLentPowers(sys).text(), c.error);
    EXPECT_EQ(sys.calls, c.calls);
  }
}

// A copy whose lent powers could not be given up tells the person who
// reads the trace why it stopped, whichever call failed; one that gave
// them up, or had none, gives no reason at all.
TEST(LentPowersTest, FailureSaysWhy) {
  const std::string why =
      "this copy of fshelper was started set-user-ID, set-group-ID or with "
      "file capabilities, and what its file lent it could not be given up; "
      "it would act for whoever starts it with powers that they may not "
      "hold, so it stops before it touches anything (see fshelper(1), "
      "SECURITY)";
  for (const char* failing :
       {"setresgid", "setresuid", "capset", "check", "getgroups", ""}) {
    SCOPED_TRACE(failing);
    FakePrivilegeSys sys;
    sys.secure = true;
    sys.creds = {kAccount, 0, 4343, 0};
    sys.failing = failing;
    Error err = GiveUpLentPowers(sys);
    EXPECT_EQ(err.why(), *failing != '\0' ? why : "");
  }
}

// macOS keeps the effective group in the first group slot, and a change of
// it swaps the former one into the slot where the new one stood. A caller
// whose real group stands in a later slot (it moved its effective group,
// or its list holds the group twice) would keep the lent group there, a
// member of it for every access check though all its ids read as given
// up: the run must stop before it touches anything. The slots here are
// those that the start left, the lent group 42 first.
TEST(LentPowersTest, LentGroupLeftInASlot) {
  const std::string refused =
      "can't give up the privileges of a set-user-ID, set-group-ID or "
      "file-capability binary: getgroups: operation not permitted";
  struct {
    const char* what;
    Credentials creds;
    std::vector<gid_t> slots;
    std::string error;
  } cases[] = {
      {"the real group in no other slot",
       {kAccount, kAccount, 4343, 42},
       {42, 7, 8},
       ""},
      {"the real group in a later slot",
       {kAccount, kAccount, 4343, 42},
       {42, 7, 4343},
       refused},
      {"the real group in the second slot",
       {kAccount, kAccount, 4343, 42},
       {42, 4343},
       refused},
      {"the lent group twice",
       {kAccount, kAccount, 4343, 42},
       {42, 7, 42},
       refused},
      {"lent a user too", {kAccount, 0, 4343, 42}, {42, 4343}, refused},
      {"root", {0, 0, 4343, 42}, {42, 4343}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePrivilegeSys sys;
    sys.secure = true;
    sys.creds = c.creds;
    sys.slots = c.slots;
    sys.swapsSlots = true;
    EXPECT_EQ(GiveUpLentPowers(sys).text(), c.error);
  }
}

// This test program runs as its caller started it, so the real calls find
// nothing to give up and change nothing.
TEST(LentPowersTest, PlainRunKeepsItsIds) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const bool powered = RunsWithRootPowers();
  EXPECT_FALSE(GiveUpLentPowers());
  EXPECT_EQ(::geteuid(), uid);
  EXPECT_EQ(::getegid(), gid);
  EXPECT_EQ(RunsWithRootPowers(), powered);
}

#if defined(__linux__)

// The highest capability number that the running kernel knows.
int lastCapability() {
  int last = CAP_LAST_CAP;
  std::ifstream("/proc/sys/kernel/cap_last_cap") >> last;
  return last;
}

// Runs body in a child and returns what body returned there, so that the
// child may change its ids and capabilities and the test program keeps its
// own.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(fds[0]);
    const std::string out = body();
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// Runs body in a child that has become the account kAccount, with no
// effective capability but every permitted one that root had, and returns
// what body returned, or why the child could not become the account.
std::string inChildAsAccount(const std::function<std::string()>& body) {
  return inChild([&body]() -> std::string {
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 ||
        ::setresgid(kAccount, kAccount, kAccount) != 0 ||
        ::setresuid(kAccount, kAccount, kAccount) != 0) {
      return "could not become the account";
    }
    return body();
  });
}

// This process's capability sets, bit n for capability n.
struct CapSets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};

// The sets of this process; none where the kernel refuses to tell.
std::optional<CapSets> getCaps() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return std::nullopt;
  auto join = [&](uint32_t __user_cap_data_struct::*set) {
    return uint64_t{data[1].*set} << 32 | data[0].*set;
  };
  return CapSets{join(&__user_cap_data_struct::effective),
                 join(&__user_cap_data_struct::permitted),
                 join(&__user_cap_data_struct::inheritable)};
}

// Sets this process's sets to c; false if the kernel refuses.
bool setCaps(const CapSets& c) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  for (int i = 0; i < 2; ++i) {
    const int shift = 32 * i;
    data[i].effective = static_cast<uint32_t>(c.effective >> shift);
    data[i].permitted = static_cast<uint32_t>(c.permitted >> shift);
    data[i].inheritable = static_cast<uint32_t>(c.inheritable >> shift);
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Sets the effective set to `effective` alone; false if the kernel refuses.
bool setEffective(uint64_t effective) {
  std::optional<CapSets> c = getCaps();
  if (!c) return false;
  c->effective = effective;
  return setCaps(*c);
}

// Every capability of the running kernel, raised alone in an account's
// process: the walk serves exactly those that reach past the account. The
// child writes one letter per capability: y for the walk, n for the plain
// calls, ? where the capability could not be raised.
TEST(PowersTest, EachCapabilityOfTheKernel) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another account with capabilities";
  }
  EXPECT_TRUE(RunsWithRootPowers());
  const int last = lastCapability();
  // A capability outside this process's permitted set (a container's
  // bounding set may leave some out) cannot be raised in the child.
  const std::optional<CapSets> mine = getCaps();
  ASSERT_TRUE(mine.has_value());
  const uint64_t permitted = mine->permitted;
  std::string want;
  for (int cap = 0; cap <= last; ++cap) {
    if ((permitted >> cap & 1) == 0) {
      want += '?';
    } else {
      want += reachesPastTheAccount(cap) ? 'y' : 'n';
    }
  }
  const std::string got = inChildAsAccount([last] {
    std::string answers = setEffective(0) && !RunsWithRootPowers() ? "" : "!";
    for (int cap = 0; cap <= last; ++cap) {
      if (!setEffective(uint64_t{1} << cap)) {
        answers += '?';
      } else {
        answers += RunsWithRootPowers() ? 'y' : 'n';
      }
    }
    return answers;
  });
  EXPECT_EQ(got, want);
}

// Makes the kernel answer the system call nr with the error number err,
// without running it, for the rest of this process's life, where its first
// argument is arg0 (whatever it is, where none); false where no seccomp
// filter can be set here. An err of 0 makes the call report success and
// fill in nothing, as a filter that plays a stub does.
bool answerInstead(long nr, std::optional<uint32_t> arg0, uint32_t err) {
  constexpr uint32_t kNr = offsetof(struct seccomp_data, nr);
  // The low half of the first 64-bit argument.
  constexpr uint32_t kArg0 = offsetof(struct seccomp_data, args) +
                             (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0);
  const auto n = static_cast<uint32_t>(nr);
  std::vector<struct sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, n, 0,
               arg0 ? uint8_t{3} : uint8_t{1})};
  if (arg0) {
    filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *arg0, 0, 1));
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | err));
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  struct sock_fprog prog = {static_cast<unsigned short>(filter.size()),
                            filter.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Makes the kernel refuse the system call nr with EPERM for the rest of
// this process's life, where its first argument is arg0 (whatever it is,
// where none); false where no seccomp filter can be set here.
bool refuse(long nr, std::optional<uint32_t> arg0 = std::nullopt) {
  return answerInstead(nr, arg0, EPERM);
}

// A capability query that fails, as one that a seccomp filter denies does,
// counts as powered: the account's process may hold anything.
TEST(PowersTest, FailedQueryCountsAsPowered) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to become another account";
  }
  const std::string got = inChildAsAccount([]() -> std::string {
    if (!setEffective(0)) return "capset failed";
    if (RunsWithRootPowers()) return "powered before the filter";
    if (!refuse(SYS_capget)) return "skip: no seccomp filter here";
    // An emulator passes the filter its own numbers, which may not match.
    if (getCaps()) {
      return "skip: the filter does not reach capget here";
    }
    return RunsWithRootPowers() ? "powered" : "not powered";
  });
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got, "powered");
}

// Root with no effective capability can raise them again from its
// permitted set, so its id alone counts.
TEST(PowersTest, RootWithAnEmptyEffectiveSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  EXPECT_EQ(inChild([]() -> std::string {
              if (!setEffective(0)) return "capset failed";
              return RunsWithRootPowers() ? "powered" : "not powered";
            }),
            "powered");
}

// What this platform reads of a process: its ids, as credentials() gives
// them, whether root's id grants root's powers, and whether the process
// counts as started in secure-execution mode, for root and accounts with
// and without SECBIT_NOROOT (or another secure bit) set. The test program
// itself was started plainly.
TEST(LinuxPrivilegesTest, CredentialsAndSecureExecution) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set ids and secure bits";
  if (::getauxval(AT_SECURE) != 0) {
    GTEST_SKIP() << "this test program was started in secure-execution mode";
  }
  constexpr int kNoRoot = 1 << 0;    // SECBIT_NOROOT
  constexpr int kKeepCaps = 1 << 4;  // SECBIT_KEEP_CAPS
  struct {
    const char* what;
    int securebits;
    uid_t ruid, euid;
    gid_t rgid, egid;
    bool rootWithoutPowers;
  } cases[] = {
      {"root", 0, 0, 0, 0, 0, false},
      {"root with split groups", 0, 0, 0, 4343, 4444, false},
      {"root without powers", kNoRoot, 0, 0, 0, 0, true},
      {"root with another secure bit", kKeepCaps, 0, 0, 0, 0, false},
      {"an account", kNoRoot, kAccount, kAccount, 4343, 4343, false},
      {"real root acting as an account", kNoRoot, 0, kAccount, 0, 0, true},
      {"an account with root's effective id", kNoRoot, kAccount, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = inChild([&c]() -> std::string {
      if (::prctl(PR_SET_SECUREBITS, c.securebits) != 0 ||
          ::setresgid(c.rgid, c.egid, c.rgid) != 0 ||
          ::setresuid(c.ruid, c.euid, 0) != 0) {
        return "could not set the ids";
      }
      PrivilegeSys& sys = PlatformPrivilegeSys();
      const Credentials cr = sys.credentials().value;
      return std::to_string(cr.ruid) + " " + std::to_string(cr.euid) + " " +
             std::to_string(cr.rgid) + " " + std::to_string(cr.egid) +
             (cr.rootWithoutPowers ? " powerless" : " powered") +
             (sys.secureExecution() ? " secure" : " plain");
    });
    EXPECT_EQ(got, std::to_string(c.ruid) + " " + std::to_string(c.euid) + " " +
                       std::to_string(c.rgid) + " " + std::to_string(c.egid) +
                       (c.rootWithoutPowers ? " powerless secure"
                                            : " powered plain"));
  }
}

// Secure bits that cannot be read may hold SECBIT_NOROOT: root then counts
// as a root without powers, in secure-execution mode, so that the
// capabilities of a file it ran would be given up.
TEST(LinuxPrivilegesTest, RefusedSecureBitsCountAsNoRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string got = inChild([]() -> std::string {
    if (!refuse(SYS_prctl, PR_GET_SECUREBITS)) {
      return "skip: no seccomp filter here";
    }
    // An emulator passes the filter its own numbers, which may not match.
    if (::prctl(PR_GET_SECUREBITS) >= 0) {
      return "skip: the filter does not reach prctl here";
    }
    PrivilegeSys& sys = PlatformPrivilegeSys();
    return std::string(sys.credentials().value.rootWithoutPowers ? "powerless"
                                                                 : "powered") +
           (sys.secureExecution() ? " secure" : " plain");
  });
  if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got.substr(6);
  EXPECT_EQ(got, "powerless secure");
}

// This platform's calls, but started in secure-execution mode, as a copy
// that a file lent ids would be.
class SecurePlatformSys final : public PrivilegeSys {
 public:
  bool secureExecution() override { return true; }
  Result<Credentials> credentials() override { return sys_.credentials(); }
  Error resetGroupIds(gid_t g) override { return sys_.resetGroupIds(g); }
  Error resetUserIds(uid_t u) override { return sys_.resetUserIds(u); }
  Error dropCapabilities() override { return sys_.dropCapabilities(); }
  Error checkDropped(const Surrender& s) override {
    return sys_.checkDropped(s);
  }
  Result<std::vector<gid_t>> groupSlots() override { return sys_.groupSlots(); }

 private:
  PrivilegeSys& sys_ = PlatformPrivilegeSys();
};

// The Uid: or Gid: line of /proc/self/status (real, effective, saved and
// file-system ids), which no filter on the id calls can change.
std::string statusLine(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return line;
  }
  return "";
}

// A filter that makes getresuid or getresgid report success and fill in
// nothing must not make split ids read as whole: the run stops, where it
// would otherwise keep the lent ids and go on (the ids it is left with
// show why).
TEST(LinuxPrivilegesTest, IdsThatCannotBeReadAreNotTakenAsWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set ids";
  constexpr gid_t kGroup = 4343;
  constexpr gid_t kLent = 4444;
  struct {
    const char* what;
    std::function<bool()> setup;
    long unread;
    std::string field;
    std::string stopped;
  } cases[] = {
      {"lent root's user id, getresuid answers without filling",
       [] { return ::setresuid(kAccount, 0, 0) == 0; }, SYS_getresuid, "Uid",
       "getresuid: operation not permitted Uid:\t4242\t0\t0\t0"},
      {"lent a group, getresgid answers without filling",
       [] {
         return ::setresgid(kGroup, kLent, kLent) == 0 &&
                ::setresuid(kAccount, kAccount, kAccount) == 0;
       },
       SYS_getresgid, "Gid",
       "getresgid: operation not permitted Gid:\t4343\t4444\t4444\t4444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = inChild([&c]() -> std::string {
      if (!c.setup()) return "setup failed";
      if (!answerInstead(c.unread, std::nullopt, 0)) {
        return "skip: no seccomp filter here";
      }
      // An emulator passes the filter its own numbers, which may not match.
      unsigned ids[3] = {7, 7, 7};
      if (::syscall(c.unread, &ids[0], &ids[1], &ids[2]) != 0 || ids[0] != 7) {
        return "skip: the filter does not reach the call here";
      }
      SecurePlatformSys sys;
      const Error e = GiveUpLentPowers(sys);
      if (e) return e.text() + " " + statusLine(c.field);
      return statusLine(c.field);
    });
    if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got.substr(6);
    // Stopped at the reading, before any id was changed.
    EXPECT_EQ(got,
              "can't give up the privileges of a set-user-ID, set-group-ID "
              "or file-capability binary: " +
                  c.stopped);
  }
}

// The check after the drop, with getresuid or getresgid answering success
// and filling in nothing: that is no answer, whatever ids the run set (42
// as much as any).
TEST(LinuxPrivilegesTest, CheckDroppedWithIdsThatCannotBeRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set ids";
  struct {
    const char* what;
    long unread;
    Surrender s;
    std::string error;
  } cases[] = {
      {"user ids",
       SYS_getresuid,
       {42, std::nullopt, false},
       "getresuid: operation not permitted"},
      {"group ids",
       SYS_getresgid,
       {std::nullopt, 42, false},
       "getresgid: operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = inChild([&c]() -> std::string {
      if (::setresgid(42, 42, 42) != 0 || ::setresuid(42, 42, 42) != 0) {
        return "setup failed";
      }
      if (!answerInstead(c.unread, std::nullopt, 0)) {
        return "skip: no seccomp filter here";
      }
      unsigned ids[3] = {7, 7, 7};
      if (::syscall(c.unread, &ids[0], &ids[1], &ids[2]) != 0 || ids[0] != 7) {
        return "skip: the filter does not reach the call here";
      }
      return "check: " + PlatformPrivilegeSys().checkDropped(c.s).text();
    });
    if (got.rfind("skip: ", 0) == 0) GTEST_SKIP() << got.substr(6);
    EXPECT_EQ(got, "check: " + c.error);
  }
}

// Setting every id and dropping capabilities, and the check that follows:
// it fails for any id left that differs from the one set, real, effective
// or saved, and for any capability left, effective or only permitted, also
// one numbered above 31.
TEST(LinuxPrivilegesTest, ResetAndCheckDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set ids";
  constexpr gid_t kGroup = 4343;
  constexpr gid_t kOther = 4444;
  const std::string gidLeft = "setresgid: operation not permitted";
  const std::string uidLeft = "setresuid: operation not permitted";
  const std::string capsLeft = "capset: operation not permitted";
  // Sets the permitted set alone to `permitted`, none effective.
  auto permitOnly = [](uint64_t permitted) {
    return setCaps({.permitted = permitted});
  };
  // Sets the permitted set to `permitted` and the inheritable and ambient
  // sets to the one capability `ambient`, none effective.
  auto withAmbient = [](uint64_t permitted, int ambient) {
    const uint64_t a = uint64_t{1} << ambient;
    return setCaps({.permitted = permitted | a, .inheritable = a}) &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, ambient, 0, 0) == 0;
  };
  // Whether the permitted set is `permitted` and `ambient` is still raised.
  auto holds = [](uint64_t permitted, int ambient) {
    const std::optional<CapSets> c = getCaps();
    return c && c->permitted == permitted &&
           ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, ambient, 0, 0) == 1;
  };
  constexpr uint64_t kChownBit = uint64_t{1} << linuxcap::kChown;
  constexpr uint64_t kMacBit = uint64_t{1} << linuxcap::kMacOverride;
  struct {
    const char* what;
    std::function<bool()> setup;
    Surrender s;
    std::string error;
  } cases[] = {
      {"groups reset",
       [] { return !PlatformPrivilegeSys().resetGroupIds(kGroup); },
       {std::nullopt, kGroup, false},
       ""},
      {"real group left",
       [] { return ::setresgid(kOther, kGroup, kGroup) == 0; },
       {std::nullopt, kGroup, false},
       gidLeft},
      {"effective group left",
       [] { return ::setresgid(kGroup, kOther, kGroup) == 0; },
       {std::nullopt, kGroup, false},
       gidLeft},
      {"saved group left",
       [] { return ::setresgid(kGroup, kGroup, kOther) == 0; },
       {std::nullopt, kGroup, false},
       gidLeft},
      {"user reset",
       [] { return !PlatformPrivilegeSys().resetUserIds(kAccount); },
       {kAccount, std::nullopt, false},
       ""},
      {"real user left",
       [] { return ::setresuid(kAccount + 1, kAccount, kAccount) == 0; },
       {kAccount, std::nullopt, false},
       uidLeft},
      {"effective user left",
       [] { return ::setresuid(kAccount, kAccount + 1, kAccount) == 0; },
       {kAccount, std::nullopt, false},
       uidLeft},
      {"saved user left",
       [] { return ::setresuid(kAccount, kAccount, kAccount + 1) == 0; },
       {kAccount, std::nullopt, false},
       uidLeft},
      {"capabilities dropped",
       [] { return !PlatformPrivilegeSys().dropCapabilities(); },
       {std::nullopt, std::nullopt, true},
       ""},
      {"all capabilities left",
       [] { return true; },
       {std::nullopt, std::nullopt, true},
       capsLeft},
      {"one permitted capability left",
       [&] { return permitOnly(uint64_t{1} << linuxcap::kChown); },
       {std::nullopt, std::nullopt, true},
       capsLeft},
      {"one permitted capability above 31 left",
       [&] { return permitOnly(uint64_t{1} << linuxcap::kMacOverride); },
       {std::nullopt, std::nullopt, true},
       capsLeft},
      // The ambient set is the caller's: it stays, and the rest goes.
      {"dropped to the ambient capability",
       [&] {
         return withAmbient(kChownBit, linuxcap::kMacOverride) &&
                !PlatformPrivilegeSys().dropCapabilities() &&
                holds(kMacBit, linuxcap::kMacOverride);
       },
       {std::nullopt, std::nullopt, true},
       ""},
      {"only the ambient capability left",
       [&] { return withAmbient(0, linuxcap::kChown); },
       {std::nullopt, std::nullopt, true},
       ""},
      {"one permitted capability past the ambient one left",
       [&] { return withAmbient(kMacBit, linuxcap::kChown); },
       {std::nullopt, std::nullopt, true},
       capsLeft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = inChild([&c]() -> std::string {
      if (!c.setup()) return "setup failed";
      return "check: " + PlatformPrivilegeSys().checkDropped(c.s).text();
    });
    EXPECT_EQ(got, "check: " + c.error);
  }
}

#endif

}  // namespace
}  // namespace fshelper
