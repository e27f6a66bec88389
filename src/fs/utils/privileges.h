// Which runs hold powers beyond their account, and giving up those that an
// installed copy of the binary was lent by its file.
#ifndef FSHELPER_FS_UTILS_PRIVILEGES_H_
#define FSHELPER_FS_UTILS_PRIVILEGES_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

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

// The ids of this process, and whether its effective user id of 0 grants
// it none of root's powers (Linux's SECBIT_NOROOT), as a sandbox may set.
struct Credentials {
  uid_t ruid = 0;
  uid_t euid = 0;
  gid_t rgid = 0;
  gid_t egid = 0;
  bool rootWithoutPowers = false;
};

// What is to be given up: the user and group ids to set as real, effective
// and saved ids alike, where they are to change, and whether every
// capability outside the ambient set goes.
struct Surrender {
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  bool capabilities = false;
};

// What a process started in secure-execution mode gives up, told from its
// ids alone. The file that it was started from cannot say what it lent:
// its owner, or the administrator, may clear its set-user-ID or
// set-group-ID bit, replace it or strip its capabilities at any moment
// after the kernel has lent them, and a run held before its first
// instruction can wait for that. So nothing that can change after the
// start decides to keep an id or a capability.
//
// An effective user that differs from the real one goes back to it, but
// never up to a real id of 0 that is not also the effective one: then the
// real and saved ids become the effective one, so that nothing is raised.
// An effective group that differs from the real one goes back to it,
// whatever the real group is, since a real group grants nothing that its
// holder could not take back at will. A caller's own split ids, which also
// start a process in secure-execution mode, go the same way: such a caller
// gets what its real ids may do.
//
// Unless the process then runs as a root that holds root's powers anyway,
// every capability outside the ambient set goes. The kernel empties that
// set when it starts a file that lends anything, and a plain copy run by
// an account holds no other.
Surrender WhatTheFileLent(const Credentials& c);

// The calls that giving up lent powers makes, behind one interface so that
// a test can play any platform's answers. Each call returns an empty error
// or the one that its system call gave.
class PrivilegeSys {
 public:
  virtual ~PrivilegeSys() = default;

  // Whether the system started this process in secure-execution mode, as
  // it does for a file that lends ids or capabilities (set-user-ID,
  // set-group-ID, file capabilities), or it runs as a root that holds no
  // powers of its own, to which a file's capabilities would be lent too.
  virtual bool secureExecution() = 0;
  // The ids as the kernel holds them; an error where they cannot be read
  // for certain.
  virtual Result<Credentials> credentials() = 0;
  // Sets the real, effective and saved group ids to gid, leaving the
  // supplementary groups, which are the caller's, alone.
  virtual Error resetGroupIds(gid_t gid) = 0;
  // Sets the real, effective and saved user ids to uid.
  virtual Error resetUserIds(uid_t uid) = 0;
  // Lowers the permitted and effective capabilities to the ambient set,
  // where there are capabilities.
  virtual Error dropCapabilities() = 0;
  // Fails unless what was given up is gone for good: the ids that were
  // set are the only ones left, those before cannot be taken back, and no
  // capability outside the ambient set is left where they were to go.
  virtual Error checkDropped(const Surrender& s) = 0;
  // The groups, besides the effective one, into which a change of the
  // effective group may have moved the former one, as the kernel holds
  // them for every access check. macOS keeps the effective group in the
  // first slot of the credential's group list and, when it changes, swaps
  // the former one into the slot where it finds the new one: every slot
  // counts there. Linux keeps the supplementary groups apart, the caller's
  // own, and no exec or change of id touches them: none counts there.
  virtual Result<std::vector<gid_t>> groupSlots() = 0;
};

// This platform's calls.
PrivilegeSys& PlatformPrivilegeSys();

// In secure-execution mode, gives up for good what the binary's file lent
// this process (WhatTheFileLent): the group ids first, while the powers to
// change them are still held, then the user ids, then the capabilities.
// Unless it still runs as root, the former effective group must then be in
// none of the group slots. The process then runs as a plain copy started
// by its caller's real ids would.
// Outside secure-execution mode, nothing. Returns why it could not, and
// then the process must stop before it touches anything.
Error GiveUpLentPowers(PrivilegeSys& sys = PlatformPrivilegeSys());

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_PRIVILEGES_H_
