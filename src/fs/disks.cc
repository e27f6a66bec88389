#include "fs/disks.h"

#include "disk/disk.h"

namespace fshelper {

Error Disks(bool all, Printer& output) {
  (void)output;
  return PartitionsWithContext(Context{}, all).err;
}

}  // namespace fshelper
