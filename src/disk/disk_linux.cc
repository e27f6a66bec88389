#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "disk/disk.h"
#include "disk/disk_sys.h"
#include "disk/mountinfo.h"

namespace fshelper {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Reads a whole file. The kernel builds the mount table as it is read, so
// its size is unknown beforehand; ten thousand mounts make about 0.8 MB. The
// buffer is not cleared first: zeroing it would touch every page of it for
// the few kilobytes that a small table fills.
Error ReadWholeFile(const char* path, Buffer* out, size_t* outLen) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::Errno(errno);
  size_t len = 0;
  size_t size = 64 * 1024;
  Buffer buf(static_cast<char*>(std::malloc(size)));
  for (;;) {
    if (buf == nullptr) {
      ::close(fd);
      return Error::Errno(ENOMEM);
    }
    ssize_t n = ::read(fd, buf.get() + len, size - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error::Errno(err);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    if (len == size) {
      size *= 2;
      char* grown = static_cast<char*>(std::realloc(buf.get(), size));
      if (grown != nullptr) (void)buf.release();
      buf.reset(grown);
    }
  }
  ::close(fd);
  *out = std::move(buf);
  *outLen = len;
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
  Buffer text;
  size_t len = 0;
  if (Error err = ReadWholeFile("/proc/self/mountinfo", &text, &len)) {
    return {{}, err};
  }
  return {ParseMountinfo(std::string_view(text.get(), len)), Error()};
}

}  // namespace fshelper
