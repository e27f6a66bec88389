// Whole reads of a file and whole writes to a file descriptor.
#ifndef FSHELPER_INTERNAL_IO_H_
#define FSHELPER_INTERNAL_IO_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "internal/error.h"

namespace fshelper {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
// A buffer from malloc, which can grow in place.
using Buffer = std::unique_ptr<char, FreeDeleter>;

// Reads the whole file at path into *out, its length into *outLen. Made for
// the kernel's tables, such as /proc/self/mountinfo, which the kernel builds
// as they are read, so that their size is unknown beforehand. A failure is
// the bare system error.
Error ReadWholeFile(const char* path, Buffer* out, size_t* outLen);

// Writes all of data to fd: a short write is continued with the rest and an
// interrupted one is repeated. A failure is the path error "write NAME: text".
Error WriteAll(int fd, std::string_view data, std::string_view name);

// Writes to standard error. Its failures are dropped: there is nowhere left
// to report them.
void WriteStderr(std::string_view data);

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_IO_H_
