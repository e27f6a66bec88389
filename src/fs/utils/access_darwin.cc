// The system account database, asked only on macOS, where the account file
// lists the system's own accounts and the people live in the directory
// service.
#include <pwd.h>

#include "fs/utils/access_unix.h"

namespace fshelper {

SystemAccount SystemAccountLookup(std::string_view name) {
  return LookupPasswd(name, ::getpwnam_r);
}

}  // namespace fshelper
