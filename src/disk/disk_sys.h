// The thin binding to each platform's statfs, shared by the usage query.
#ifndef FSHELPER_DISK_DISK_SYS_H_
#define FSHELPER_DISK_DISK_SYS_H_

#include <cstdint>

#include "internal/error.h"

namespace fshelper {

struct StatfsBlocks {
  uint64_t blockSize = 0;    // the unit of the two counts, in bytes
  uint64_t blocks = 0;       // total blocks
  uint64_t availBlocks = 0;  // blocks available to unprivileged users
};

// Calls statfs once on a NUL-terminated path. A failure is the bare system
// error; an interrupted call is not repeated.
Error SysStatfs(const char* path, StatfsBlocks* out);

}  // namespace fshelper

#endif  // FSHELPER_DISK_DISK_SYS_H_
