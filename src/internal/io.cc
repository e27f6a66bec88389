#include "internal/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace fshelper {

// Ten thousand mounts make a mount table of about 0.8 MB. The buffer is
// not cleared first: zeroing it would touch every page of it for the few
// kilobytes that a small table fills.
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

Error WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

void WriteStderr(std::string_view data) {
  (void)WriteAll(STDERR_FILENO, data, "/dev/stderr");
}

}  // namespace fshelper
