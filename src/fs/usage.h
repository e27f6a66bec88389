// fs.usage: the total and free size of the file system that holds a path.
#ifndef FSHELPER_FS_USAGE_H_
#define FSHELPER_FS_USAGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/error.h"
#include "utils/output.h"

namespace fshelper {

struct UsageInfo {
  uint64_t FreeSize = 0;
  uint64_t FullSize = 0;
};

void AppendJson(std::string& out, const UsageInfo& u);

// Prints the usage of the file system that holds dirPath as one JSON
// object. A failed query is returned unchanged and nothing is printed.
Error Usage(std::string_view dirPath, Printer& output);

}  // namespace fshelper

#endif  // FSHELPER_FS_USAGE_H_
