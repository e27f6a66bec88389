#include <sys/statfs.h>

#include <cerrno>

#include "disk/disk.h"
#include "disk/disk_sys.h"

namespace fshelper {

Error SysStatfs(const char* path, StatfsBlocks* out) {
  struct statfs st = {};
  if (::statfs(path, &st) != 0) return Error::Errno(errno);
  // Linux counts blocks in units of the fragment size; a few file systems
  // leave it 0, and then the block size is the unit.
  uint64_t unit = static_cast<uint64_t>(st.f_frsize);
  if (unit == 0) unit = static_cast<uint64_t>(st.f_bsize);
  out->blockSize = unit;
  out->blocks = static_cast<uint64_t>(st.f_blocks);
  out->availBlocks = static_cast<uint64_t>(st.f_bavail);
  return Error();
}

Result<PartitionList> PartitionsWithContext(const Context&, bool) {
  return {{}, Error::New("fs.disks is not built yet")};
}

}  // namespace fshelper
