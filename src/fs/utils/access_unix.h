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
  // Read only for a root run that hands a directory over.
  std::string groupFile = "/etc/group";
  // Where a system keeps one, the shadow group file's members,
  // administrators and passwords may let another account into a group too.
  // An empty name: none.
  std::string groupShadowFile = "/etc/gshadow";
};

// An account as the lookup yields it: the login and its user id exactly as
// written in the account file, and where it was found. Only the account
// file gives the primary group's id (gid); the other sources leave it
// empty.
struct AccountEntry {
  enum class From { kFile, kEnvironment, kSystem };
  std::string login;
  std::string uid;
  std::string gid;
  From from = From::kFile;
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

// Names for the words of the walk's refusals: the login of the first entry
// of the account file with the user id as written there, the name of the
// first group of the group file with the id; none where the file has none
// or cannot be read. They read the files only when asked, and `sources`
// must outlive them.
AccountNames AccountNamesFrom(const AccountSources& sources);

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

// The private group of an account that the account file lists: its
// primary group, when the group file names that group as the account is
// named and lists no other member, no other group has its id, no other
// account has it as its primary group, no password lets others join it,
// and the shadow group file, where there is one, names no other member or
// administrator. None when it has none, when that cannot be read, and for
// an account found elsewhere, whose primary group no file names. (Where
// groups cannot be listed whole, as on macOS, the walk counts no group as
// an account's alone, whatever this says.)
std::optional<gid_t> privateGroupOf(const AccountEntry& account,
                                    const AccountSources& sources = {});

// What a process with root's powers needs of the account userName before it
// walks dirPath: the user id as ownerFor gives it, or ownerFor's error, and
// the account's private group.
Result<Receiver> receiverFor(std::string_view dirPath,
                             std::string_view userName,
                             const AccountSources& sources = {});

// The hand-over for a process with root's powers: makes `owner`, the answer
// of receiverFor, the owner of the directory `dir`, which `walk` reached by
// the path dirPath. Nothing is looked up by the path again, and when the
// walk followed a link that breaks its rule, nothing is handed over and the
// answer is the kernel's for a refused link, "chown PATH: permission
// denied".
Error GrantWriteAccessAt(PathWalker& walk, const Entry& dir,
                         std::string_view dirPath,
                         const Result<Receiver>& owner);

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_ACCESS_UNIX_H_
