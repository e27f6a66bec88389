// Account lookup and ownership hand-over.
#ifndef FSHELPER_FS_UTILS_ACCESS_UNIX_H_
#define FSHELPER_FS_UTILS_ACCESS_UNIX_H_

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fs/utils/dirwalk.h"
#include "internal/error.h"

namespace fshelper {

// The answer of the platform's account database for a login that the
// account file does not list: the user id, none when the database does not
// know the login, or the system error that kept it from answering.
using SystemAccount = Result<std::optional<int64_t>>;

// Asks the platform's account database. Only macOS has one to ask;
// elsewhere the answer is always none.
SystemAccount SystemAccountLookup(std::string_view name);

// The signature of getpwnam_r(3).
using PasswdByName = std::function<int(const char*, struct passwd*, char*,
                                       size_t, struct passwd**)>;

// Asks `getpwnam` for the exact login `name` and decodes its answer: the
// buffer grows while it is too small, up to 1 MiB; an interrupted call is
// repeated. "Not found" is a return of 0, ENOENT or ESRCH without an entry
// (systems differ), or an entry under another login; any other error number
// is an error. Kept apart from the real call so that any system can test it.
SystemAccount LookupPasswd(std::string_view name, const PasswdByName& getpwnam);

// What the account lookup consults. A default-constructed value holds the
// real ones; tests replace them with fixtures.
struct AccountSources {
  std::string file = "/etc/passwd";
  // Asked only when a login is looked up.
  std::function<uid_t()> uid = ::getuid;
  std::function<const char*(const char*)> getenv = std::getenv;
  std::function<SystemAccount(std::string_view)> system = SystemAccountLookup;
};

// An account as the lookup yields it: the login and its user id exactly as
// written in the account file.
struct AccountEntry {
  std::string login;
  std::string uid;
};

// Parses one line of the account file, without its line feed. Returns false
// for lines that are no usable entry: blank, comment, fewer than six colons,
// an empty login or one that starts with "+" or "-", or a user or group id
// that is no signed 64-bit decimal number.
bool ParseAccountLine(std::string_view line, AccountEntry* out);

// Converts decimal digits with an optional leading sign, within the signed
// 64-bit range; nothing else, not even white space, is accepted.
Result<int64_t> ParseId(std::string_view text);

// Finds the account with login `name`. The login of the running process is
// tried first, then the account file from its start, then the system
// database of sources.system. A name found nowhere is
// "user: unknown user NAME"; an account file that cannot be opened or read,
// or a system database that fails to answer, is reported as such.
Result<AccountEntry> lookupAccount(std::string_view name,
                                   const AccountSources& sources = {});

// The user id of the account `userName`; -1 and the wrapped lookup error
// when there is none.
Result<int64_t> getUidByLogin(std::string_view userName,
                              const AccountSources& sources = {});

// Makes the account `userName` the owner of dirPath, following a symbolic
// link onto its target. The group is left alone.
Error GrantWriteAccess(std::string_view dirPath, std::string_view userName,
                       const AccountSources& sources = {});

// The user id that dirPath is to be handed to, as the system takes it, or
// the error that GrantWriteAccess would return before any change: the
// account lookup's, or "chown PATH: invalid argument" for an id that does
// not fit.
Result<uid_t> ownerFor(std::string_view dirPath, std::string_view userName,
                       const AccountSources& sources = {});

// The hand-over for a process that runs as root: makes `owner`, the answer
// of ownerFor, the owner of the directory open at dirFd, which `walk`
// reached by the path dirPath. Nothing is looked up by the path again, and
// when the walk followed a link that breaks its rule, nothing is handed
// over and the answer is the kernel's for a refused link, "chown PATH:
// permission denied".
Error GrantWriteAccessAt(PathWalker& walk, int dirFd, std::string_view dirPath,
                         const Result<uid_t>& owner);

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_ACCESS_UNIX_H_
