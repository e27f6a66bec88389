#include "internal/io.h"

#include <unistd.h>

#include <cerrno>

namespace fshelper {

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
