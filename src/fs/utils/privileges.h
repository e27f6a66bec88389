// Which runs hold powers beyond their account, and giving up those that an
// installed copy of the binary was lent by its file.
#ifndef FSHELPER_FS_UTILS_PRIVILEGES_H_
#define FSHELPER_FS_UTILS_PRIVILEGES_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "internal/error.h"

namespace fshelper {

// Linux capability numbers (linux/capability.h), written out so that the
// rule below reads and is tested the same on every platform.
namespace linuxcap {
inline constexpr int kChown = 0;
inline constexpr int kDacOverride = 1;
inline constexpr int kDacReadSearch = 2;
inline constexpr int kFowner = 3;
inline constexpr int kSysPtrace = 19;
inline constexpr int kSysAdmin = 21;
inline constexpr int kMacOverride = 32;
}  // namespace linuxcap

// The capabilities with which a process reaches, makes or re-owns what its
// account could not: changing any owner (CHOWN), writing or searching any
// directory (DAC_OVERRIDE, DAC_READ_SEARCH), acting as the owner of any
// file (FOWNER), entering other accounts' processes' roots and working
// directories through /proc (SYS_PTRACE), mounting and entering other
// accounts' FUSE mounts (SYS_ADMIN), and passing mandatory access control
// (MAC_OVERRIDE). Bit n stands for capability n.
inline constexpr uint64_t kCapabilitiesPastTheAccount =
    uint64_t{1} << linuxcap::kChown | uint64_t{1} << linuxcap::kDacOverride |
    uint64_t{1} << linuxcap::kDacReadSearch | uint64_t{1} << linuxcap::kFowner |
    uint64_t{1} << linuxcap::kSysPtrace | uint64_t{1} << linuxcap::kSysAdmin |
    uint64_t{1} << linuxcap::kMacOverride;

// Whether a process with the effective user euid and the effective
// capability set `effective` (none where the platform has no capabilities
// to ask) can do what its account alone cannot, so that a path may lead it
// where its account could not go and a link could steer it there: root
// can, and so can any holder of one of kCapabilitiesPastTheAccount. A set
// that could not be read (`queryFailed`) counts as able, since the walk is
// the safer of the two ways.
bool HoldsPowersPastTheAccount(uid_t euid, bool queryFailed,
                               uint64_t effective);

// That answer for this process.
bool RunsWithRootPowers();

// The calls that giving up lent powers makes, behind one interface so that
// a test can play any platform's answers. Each call returns an empty error
// or the one that its system call gave.
class PrivilegeSys {
 public:
  virtual ~PrivilegeSys() = default;

  // Whether the system started this process in secure-execution mode: with
  // ids or capabilities that came with the binary's file (set-user-ID,
  // set-group-ID, file capabilities) rather than with its caller.
  virtual bool secureExecution() = 0;
  virtual uid_t realUser() = 0;
  virtual gid_t realGroup() = 0;
  // Sets the real, effective and saved group ids to gid, leaving the
  // supplementary groups, which are the caller's, alone.
  virtual Error resetGroupIds(gid_t gid) = 0;
  // Sets the real, effective and saved user ids to uid.
  virtual Error resetUserIds(uid_t uid) = 0;
  // Clears every permitted and effective capability, where there are any.
  virtual Error dropCapabilities() = 0;
  // Fails unless the ids are uid and gid alone, no capability is left that
  // was to be dropped, and the former ids cannot be taken back.
  virtual Error checkDropped(uid_t uid, gid_t gid, bool capabilities) = 0;
};

// This platform's calls.
PrivilegeSys& PlatformPrivilegeSys();

// In secure-execution mode, gives up for good what the binary's file lent
// this process: the group ids first, while the powers to change them are
// still held, then the user ids, then, for a caller that is not root, every
// capability. Root's caller is root already and keeps what it holds. The
// process then runs as a plain copy started by its caller would. Outside
// secure-execution mode, nothing. Returns why it could not, and then the
// process must stop before it touches anything.
Error GiveUpLentPowers(PrivilegeSys& sys = PlatformPrivilegeSys());

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_PRIVILEGES_H_
