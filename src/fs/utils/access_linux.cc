// Linux reads the account file alone: the name-service modules behind
// getpwnam cannot be loaded by a statically linked executable.
#include "fs/utils/access_unix.h"

namespace fshelper {

SystemAccount SystemAccountLookup(std::string_view) {
  return {std::nullopt, Error()};
}

}  // namespace fshelper
