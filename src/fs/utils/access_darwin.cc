// The system account database, asked only on macOS, where the account file
// lists the system's own accounts and the people live in the directory
// service.
#include <pwd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fs/utils/access_unix.h"

namespace fshelper {

std::optional<int64_t> SystemAccountLookup(std::string_view name) {
  std::string cname(name);
  if (cname.find('\0') != std::string::npos) return std::nullopt;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int err = ::getpwnam_r(cname.c_str(), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (size_t{1} << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    if (err != 0 || found == nullptr) return std::nullopt;
    // The directory service also answers to a login in another case and to
    // an account's full name; only the exact login is that account.
    if (name != found->pw_name) return std::nullopt;
    return static_cast<int64_t>(found->pw_uid);
  }
}

}  // namespace fshelper
