// fs.disks: every mounted file system with its sizes.
#ifndef FSHELPER_FS_DISKS_H_
#define FSHELPER_FS_DISKS_H_

#include "internal/error.h"
#include "utils/output.h"

namespace fshelper {

Error Disks(bool all, Printer& output);

}  // namespace fshelper

#endif  // FSHELPER_FS_DISKS_H_
