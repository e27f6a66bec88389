// System queries about file systems: the usage of the file system that holds
// a path, and the table of mounted file systems.
#ifndef FSHELPER_DISK_DISK_H_
#define FSHELPER_DISK_DISK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"

namespace fshelper {

// A request context. The queries accept one so that callers can pass it
// along, but nothing in it shortens or cancels a query.
struct Context {};

struct UsageStat {
  uint64_t Total = 0;  // bytes in the file system
  uint64_t Free = 0;   // bytes available to unprivileged users
};

struct PartitionStat {
  std::string Device;      // what is mounted
  std::string Mountpoint;  // where it is mounted
  std::string Fstype;      // the file-system type name
  std::string Opts;        // the mount-option text
};

// An absent list means that no file system was found.
using PartitionList = std::optional<std::vector<PartitionStat>>;

// The sizes of the file system that holds path. A path holding a NUL byte
// fails with EINVAL before any system call; every other failure is the bare
// system error of statfs.
Result<UsageStat> UsageWithContext(const Context& ctx, std::string_view path);

// Block counts times the block size, each product clamped to 2^64 - 1.
UsageStat UsageFromBlocks(uint64_t blockSize, uint64_t blocks,
                          uint64_t availBlocks);

// Every mounted file system, in the system's order. `all` is accepted for
// callers' sake and changes nothing. A failure is the bare system error.
Result<PartitionList> PartitionsWithContext(const Context& ctx, bool all);

// Mount flag bits, with the values of the macOS mount table. On Linux the
// mount table's option words are translated into the same bits.
inline constexpr uint32_t kMntRdonly = 0x1;
inline constexpr uint32_t kMntSynchronous = 0x2;
inline constexpr uint32_t kMntNoexec = 0x4;
inline constexpr uint32_t kMntNosuid = 0x8;
inline constexpr uint32_t kMntNodev = 0x10;
inline constexpr uint32_t kMntUnion = 0x20;
inline constexpr uint32_t kMntAsync = 0x40;
inline constexpr uint32_t kMntDontbrowse = 0x100000;
inline constexpr uint32_t kMntAutomounted = 0x400000;
inline constexpr uint32_t kMntJournaled = 0x800000;
inline constexpr uint32_t kMntMultilabel = 0x4000000;
inline constexpr uint32_t kMntNoatime = 0x10000000;

// The mount-option text of a set of flag bits, such as "ro,nosuid,nodev".
std::string MountOptionsText(uint32_t flags);

}  // namespace fshelper

#endif  // FSHELPER_DISK_DISK_H_
