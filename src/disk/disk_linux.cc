#include <sys/statfs.h>

#include <cerrno>
#include <string_view>

#include "disk/disk.h"
#include "disk/disk_sys.h"
#include "disk/mountinfo.h"
#include "internal/io.h"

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

// getfsstat does not exist on Linux; the kernel's mount table of this
// process's namespace gives the same four fields.
Result<PartitionList> PartitionsWithContext(const Context&, bool) {
  Buffer text;
  size_t len = 0;
  if (Error err = ReadWholeFile("/proc/self/mountinfo", &text, &len)) {
    return {{}, err};
  }
  return {ParseMountinfo(std::string_view(text.get(), len)), Error()};
}

}  // namespace fshelper
