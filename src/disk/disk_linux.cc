#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "disk/disk.h"
#include "disk/disk_sys.h"
#include "disk/mountinfo.h"

namespace fshelper {

namespace {

// Reads a whole file. The kernel builds the mount table as it is read, so
// its size is unknown beforehand; ten thousand mounts make about 0.8 MB.
Error ReadWholeFile(const char* path, std::string* out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::Errno(errno);
  out->clear();
  size_t len = 0;
  size_t size = 64 * 1024;
  for (;;) {
    out->resize(size);
    ssize_t n = ::read(fd, out->data() + len, size - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::Errno(err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == size) size *= 2;
  }
  ::close(fd);
  out->resize(len);
  return Error();
}

}  // namespace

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
  std::string text;
  if (Error err = ReadWholeFile("/proc/self/mountinfo", &text)) {
    return {{}, err};
  }
  return {ParseMountinfo(text), Error()};
}

}  // namespace fshelper
