#include "fs/ensure.h"

namespace fshelper {

Error EnsureDirWritable(std::string_view, std::string_view) {
  return Error::New("fs.ensureDirWritable is not built yet");
}

}  // namespace fshelper
