// The macOS mount-table enumeration, written against a getfsstat function so
// that it runs, and is tested, on every platform.
#ifndef FSHELPER_DISK_DISK_DARWIN_H_
#define FSHELPER_DISK_DISK_DARWIN_H_

#include <cstddef>
#include <functional>

#include "disk/disk.h"

namespace fshelper {
namespace darwin {

// The layout of struct statfs on macOS with 64-bit inodes, the only layout
// on 64-bit Arm. The binding to the real call checks these at compile time.
inline constexpr size_t kStatfsSize = 2168;
inline constexpr size_t kFlagsOffset = 64;  // uint32_t f_flags
inline constexpr size_t kFstypenameOffset = 72;
inline constexpr size_t kFstypenameSize = 16;
inline constexpr size_t kMntonnameOffset = 88;
inline constexpr size_t kMntonnameSize = 1024;
inline constexpr size_t kMntfromnameOffset = 1112;
inline constexpr size_t kMntfromnameSize = 1024;

// Asks for current statistics rather than cached ones.
inline constexpr int kMntWait = 1;

// Behaves as getfsstat(2): with no buffer (null, size 0) it returns the
// number of mounted file systems; with one it writes at most bufsize /
// kStatfsSize records and returns how many it wrote. A failure returns -1
// and sets errno.
using Getfsstat = std::function<int(void* buf, int bufsize, int mode)>;

// One record of kStatfsSize bytes, in the byte order of the machine.
PartitionStat DecodeStatfs(const unsigned char* record);

// The whole enumeration: count, fetch, then decode the records in the order
// written. An absent list when there are none; a failed call is the bare
// system error.
Result<PartitionList> PartitionsFromGetfsstat(const Getfsstat& getfsstat);

}  // namespace darwin
}  // namespace fshelper

#endif  // FSHELPER_DISK_DISK_DARWIN_H_
