// What the descriptor walk needs to know of the volume that holds a
// directory, decoded from each platform's answers by plain functions, so
// that every platform's records are tested on every platform.
#ifndef FSHELPER_FS_UTILS_VOLUME_H_
#define FSHELPER_FS_UTILS_VOLUME_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace fshelper {

struct Volume {
  // Every file shows the volume's owner, and a change of owner changes
  // nothing (macOS volumes mounted with owners ignored).
  bool ignoresOwners = false;
  // The system will not let the volume grant privileges: it ignores the
  // set-user-ID bits there (nosuid), or on macOS it is quarantined or lies
  // on another machine. What such a volume says of owners is what its author
  // wrote, the disk's or the remote server's, not what the system enforced.
  bool grantsNoPrivileges = false;
  // The account that the system records as having mounted the volume; 0
  // when root did or no one is recorded.
  uid_t mountedBy = 0;
};

// Who the owners on a volume can speak for at most: no one in particular
// when it ignores owners; on a volume that grants no privileges, the
// account that mounted it if one is recorded, else no one; otherwise the
// account that mounted it, or root. kNoOne is (uid_t)-1, as in dirwalk.h.
uid_t VolumeTrust(const Volume& v);

namespace darwin {

// Bits of struct statfs's f_flags on macOS.
inline constexpr uint32_t kMntNosuid = 0x00000008;
inline constexpr uint32_t kMntQuarantine = 0x00000400;
inline constexpr uint32_t kMntLocal = 0x00001000;
inline constexpr uint32_t kMntIgnoreOwnership = 0x00200000;

// A macOS volume from its statfs flags and f_owner, the account on whose
// request it was mounted (0 for root, which is what disk arbitration shows
// for the external disks that it mounts for the logged-in user). A volume
// that is not local is credited to no one, whoever mounted it.
Volume VolumeFromStatfs(uint32_t flags, uid_t owner);

}  // namespace darwin

// Linux.

// f_type values of struct statfs on Linux (linux/magic.h).
inline constexpr long kLinuxProcSuperMagic = 0x9fa0;
inline constexpr long kLinuxSysfsMagic = 0x62656572;
inline constexpr long kLinuxFuseSuperMagic = 0x65735546;
// A bit of struct statfs's f_flags (ST_NOSUID).
inline constexpr unsigned long kLinuxStNosuid = 0x0002;

// A Linux volume from its statfs type and flags and, for a FUSE volume, the
// account that mounted it (its user_id= option), where that was read. The
// kernel's own file systems, procfs and sysfs, are mounted nosuid but hold
// nothing that an account wrote, so they count as root's whatever their
// flags.
Volume LinuxVolumeFromStatfs(long type, unsigned long flags,
                             std::optional<uid_t> fuseUser);

// The user_id= option of the FUSE mount whose mount ID is mountId, from the
// text of /proc/self/mountinfo; none when that mount is not listed, is no
// FUSE mount, or has no such option that is a plain decimal user id. The
// kernel writes that option itself, and escapes the blanks of every field
// that an account may name, so no mount's own text can pose as it.
std::optional<uid_t> LinuxFuseMountUser(std::string_view mountinfo,
                                        uint64_t mountId);

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_VOLUME_H_
