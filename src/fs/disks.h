// fs.disks: every mounted file system with its sizes.
#ifndef FSHELPER_FS_DISKS_H_
#define FSHELPER_FS_DISKS_H_

#include <cstdint>
#include <string>

#include "internal/error.h"
#include "utils/output.h"

namespace fshelper {

// One printed entry; the members are written in this order.
struct DiskInfo {
  std::string Device;
  uint64_t FreeSize = 0;
  std::string Fstype;
  uint64_t FullSize = 0;
  std::string Mountpoint;
  std::string Opts;
};

void AppendJson(std::string& out, const DiskInfo& d);
size_t JsonSizeHint(const DiskInfo& d);

// Prints every mounted file system, in the system's order, as one JSON
// array, or null when there is none. A mount point whose sizes cannot be
// queried is listed with both sizes 0. Only a failed enumeration, returned
// unchanged before anything is printed, or a failed write is an error.
Error Disks(bool all, Printer& output);

}  // namespace fshelper

#endif  // FSHELPER_FS_DISKS_H_
