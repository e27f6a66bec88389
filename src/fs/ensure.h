// fs.ensureDirWritable: create a directory with its parents and hand it to an
// account.
#ifndef FSHELPER_FS_ENSURE_H_
#define FSHELPER_FS_ENSURE_H_

#include <string_view>

#include "internal/error.h"

namespace fshelper {

Error EnsureDirWritable(std::string_view dirPath, std::string_view userName);

}  // namespace fshelper

#endif  // FSHELPER_FS_ENSURE_H_
