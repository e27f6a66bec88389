// Whole writes to a file descriptor.
#ifndef FSHELPER_INTERNAL_IO_H_
#define FSHELPER_INTERNAL_IO_H_

#include <string_view>

#include "internal/error.h"

namespace fshelper {

// Writes all of data to fd: a short write is continued with the rest and an
// interrupted one is repeated. A failure is the path error "write NAME: text".
Error WriteAll(int fd, std::string_view data, std::string_view name);

// Writes to standard error. Its failures are dropped: there is nowhere left
// to report them.
void WriteStderr(std::string_view data);

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_IO_H_
