#include "fs/utils/access_unix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <type_traits>
#include <vector>

namespace fshelper {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a file of lines from its start until `matches` accepts a line (its
// line feed cut off), and stops there. Returns whether one was accepted, or
// the error of opening or reading the file. A line may span any number of
// reads; only the unfinished line is copied between them.
Result<bool> scanLines(const std::string& path,
                       const std::function<bool(std::string_view)>& matches) {
  if (path.find('\0') != std::string::npos) {
    return {false, Error::Path("open", path, EINVAL)};
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {false, Error::Path("open", path, errno)};

  Result<bool> result{false, Error()};
  std::vector<char> buf(64 * 1024);
  std::string partial;
  bool found = false;
  while (!found) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result.err = Error::Path("read", path, errno);
      break;
    }
    if (n == 0) {
      found = matches(partial);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!found) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        partial.append(chunk);
        break;
      }
      if (partial.empty()) {
        found = matches(chunk.substr(0, lf));
      } else {
        partial.append(chunk.substr(0, lf));
        found = matches(partial);
        partial.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
  }
  ::close(fd);
  result.value = found;
  return result;
}

// Reads the account file from its start until `match` accepts an entry, and
// stops there.
Result<std::optional<AccountEntry>> scanAccountFile(
    const std::string& path,
    const std::function<bool(const AccountEntry&)>& match) {
  AccountEntry entry;
  Result<bool> found = scanLines(path, [&](std::string_view line) {
    return ParseAccountLine(line, &entry) && match(entry);
  });
  if (found.err) return {{}, found.err};
  if (!found.value) return {std::nullopt, Error()};
  return {std::move(entry), Error()};
}

// Cuts a line of the group file or of the shadow group file into its four
// fields, white space at both ends dropped. False for a line with fewer
// fields. Unlike the account file's, a line that starts with "#", "+" or
// "-", or has no name, is a group all the same: glibc's initgroups(3) gives
// its members its id at login, as it does for any other line.
bool groupLine(std::string_view line, std::string_view fields[4]) {
  line = trimSpace(line);
  for (size_t i = 0; i < 3; ++i) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    fields[i] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  fields[3] = line;
  return true;
}

// Whether a group's password lets anyone who knows it join the group with
// newgrp(1): any text but an empty one, "x" (which sends newgrp to the
// shadow group file) and a locked one, which starts with "!" or "*".
bool joinableByPassword(std::string_view password) {
  return !password.empty() && password != "x" && password[0] != '!' &&
         password[0] != '*';
}

// Whether a list of logins names no one but `login`.
bool onlyThe(std::string_view list, std::string_view login) {
  return list.empty() || list == login;
}

// Whether the group file gives the group id gid to the one group named
// `login`, with no member but that account and no password that another
// could join it by. Its lines hold a name, a password, the id and the
// members, as "staff:*:20:root,bob". A second group with the same id, or
// any other member, would let another account write what the group may.
bool groupIsAccountsAlone(const std::string& path, gid_t gid,
                          std::string_view login) {
  int groups = 0;
  bool alone = true;
  Result<bool> read = scanLines(path, [&](std::string_view line) {
    std::string_view fields[4];
    if (!groupLine(line, fields)) return false;
    Result<int64_t> id = ParseId(fields[2]);
    if (id.err || id.value != static_cast<int64_t>(gid)) return false;
    ++groups;
    alone = alone && fields[0] == login && !joinableByPassword(fields[1]) &&
            onlyThe(fields[3], login);
    return false;
  });
  return !read.err && groups == 1 && alone;
}

// Whether the shadow group file, which newgrp(1) and sg(1) consult besides
// the group file, names no member or administrator of the group `login` but
// the account, and gives it no password that another could join it by. Its
// lines hold a name, a password, the administrators and the members. A
// system without one has nothing more to say; one that cannot be read
// (only root may) might.
bool shadowGroupIsAccountsAlone(const std::string& path,
                                std::string_view login) {
  if (path.empty()) return true;
  bool alone = true;
  Result<bool> read = scanLines(path, [&](std::string_view line) {
    std::string_view fields[4];
    if (!groupLine(line, fields) || fields[0] != login) return false;
    alone = alone && !joinableByPassword(fields[1]) &&
            onlyThe(fields[2], login) && onlyThe(fields[3], login);
    return false;
  });
  if (read.err) return read.err.errnum() == ENOENT;
  return alone;
}

// Whether no account in the account file but `login` has gid as its
// primary group.
bool noOtherMember(const std::string& path, gid_t gid, std::string_view login) {
  bool other = false;
  AccountEntry entry;
  Result<bool> read = scanLines(path, [&](std::string_view line) {
    if (!ParseAccountLine(line, &entry) || entry.login == login) return false;
    Result<int64_t> id = ParseId(entry.gid);
    other = !id.err && id.value == static_cast<int64_t>(gid);
    return other;
  });
  return !read.err && !other;
}

// An id that the system takes as the same bits: -2 is 4294967294. One that
// does not fit, which would be cut to another's, is none.
template <typename Id>
std::optional<Id> fitId(int64_t v) {
  if (v != static_cast<int64_t>(static_cast<Id>(v)) &&
      v != static_cast<int64_t>(static_cast<std::make_signed_t<Id>>(v))) {
    return std::nullopt;
  }
  return static_cast<Id>(v);
}

// Calls a reentrant lookup such as getpwnam_r, call(buffer, size), with a
// buffer that grows while the call finds it too small, up to 1 MiB, and
// repeats an interrupted call. Returns the call's last result.
template <typename Call>
int growingCall(std::vector<char>& buf, Call call) {
  constexpr size_t kMaxBuffer = size_t{1} << 20;
  for (;;) {
    const int err = call(buf.data(), buf.size());
    if (err == ERANGE && buf.size() < kMaxBuffer) {
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
      continue;
    }
    if (err != EINTR) return err;
  }
}

}  // namespace

Result<int64_t> ParseId(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto fail = [text](const char* why) {
    return Result<int64_t>{
        -1, Error::New("parsing \"" + std::string(text) + "\": " + why)};
  };
  if (digits.empty()) return fail("invalid syntax");
  // Accumulated as a negative number, whose range is one larger.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    int d = c - '0';
    if (v < (kMin + d) / 10) return fail("value out of range");
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return fail("value out of range");
    v = -v;
  }
  return {v, Error()};
}

bool ParseAccountLine(std::string_view line, AccountEntry* out) {
  line = trimSpace(line);
  if (line.empty() || line[0] == '#') return false;
  size_t colons = 0;
  for (char c : line) colons += c == ':';
  if (colons < 6) return false;
  // Only the first four of the seven fields matter; the seventh, the shell,
  // would keep any further colons.
  std::string_view fields[4];
  for (std::string_view& f : fields) {
    size_t colon = line.find(':');
    f = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  std::string_view login = fields[0];
  if (login.empty() || login[0] == '+' || login[0] == '-') return false;
  if (ParseId(fields[2]).err || ParseId(fields[3]).err) return false;
  out->login.assign(login);
  out->uid.assign(fields[2]);
  out->gid.assign(fields[3]);
  out->from = AccountEntry::From::kFile;
  return true;
}

SystemAccount LookupPasswd(std::string_view name,
                           const PasswdByName& getpwnam) {
  std::string cname(name);
  // Cut at the NUL, the name would be another login.
  if (cname.find('\0') != std::string::npos) return {std::nullopt, Error()};
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  struct passwd pw;
  struct passwd* found = nullptr;
  const int err = growingCall(buf, [&](char* b, size_t size) {
    return getpwnam(cname.c_str(), &pw, b, size, &found);
  });
  if (found == nullptr && (err == 0 || err == ENOENT || err == ESRCH)) {
    return {std::nullopt, Error()};
  }
  if (err != 0) return {std::nullopt, Error::Errno(err)};
  // The directory service also answers to a login in another case and to
  // an account's full name; only the exact login is that account.
  if (name != found->pw_name) return {std::nullopt, Error()};
  return {static_cast<int64_t>(found->pw_uid), Error()};
}

Result<AccountEntry> lookupAccount(std::string_view name,
                                   const AccountSources& sources) {
  std::string self = std::to_string(sources.uid());
  Result<std::optional<AccountEntry>> running = scanAccountFile(
      sources.file, [&self](const AccountEntry& e) { return e.uid == self; });
  std::optional<std::string> runningLogin;
  if (!running.err && running.value) {
    runningLogin = running.value->login;
  } else {
    // An account that only a directory service knows still has its login in
    // the environment of a login session.
    const char* user = sources.getenv("USER");
    const char* home = sources.getenv("HOME");
    if (user != nullptr && *user != '\0' && home != nullptr && *home != '\0') {
      runningLogin = user;
    }
  }
  if (runningLogin && *runningLogin == name) {
    if (!running.err && running.value)
      return {std::move(*running.value), Error()};
    return {{std::string(name), self, "", AccountEntry::From::kEnvironment},
            Error()};
  }

  Result<std::optional<AccountEntry>> byName = scanAccountFile(
      sources.file, [name](const AccountEntry& e) { return e.login == name; });
  if (byName.err) return {{}, byName.err};
  if (byName.value) return {std::move(*byName.value), Error()};
  if (sources.system) {
    SystemAccount system = sources.system(name);
    if (system.err) return {{}, system.err};
    if (system.value) {
      return {{std::string(name), std::to_string(*system.value), "",
               AccountEntry::From::kSystem},
              Error()};
    }
  }
  return {{}, Error::New("user: unknown user " + std::string(name))};
}

Result<int64_t> getUidByLogin(std::string_view userName,
                              const AccountSources& sources) {
  Result<AccountEntry> account = lookupAccount(userName, sources);
  if (account.err) {
    return {-1, Error::Wrap("user %s not found. %w", {userName}, account.err)};
  }
  return ParseId(account.value.uid);
}

// It goes to the system as the same bits, so -2 becomes 4294967294 and -1
// leaves the owner alone, as it does the group. An id that does not fit
// those bits would be cut to another account's, 4294967296 to root's, so it
// is refused before any call.
Result<uid_t> ownerFor(std::string_view dirPath, std::string_view userName,
                       const AccountSources& sources) {
  Result<int64_t> uid = getUidByLogin(userName, sources);
  if (uid.err) return {0, uid.err};
  std::optional<uid_t> id = fitId<uid_t>(uid.value);
  if (!id) return {0, Error::Path("chown", dirPath, EINVAL)};
  return {*id, Error()};
}

std::optional<gid_t> privateGroupOf(const AccountEntry& account,
                                    const AccountSources& sources) {
  // Only the account file names an account's primary group.
  if (account.from != AccountEntry::From::kFile) return std::nullopt;
  Result<int64_t> parsed = ParseId(account.gid);
  if (parsed.err) return std::nullopt;
  std::optional<gid_t> gid = fitId<gid_t>(parsed.value);
  if (!gid) return std::nullopt;
  if (!groupIsAccountsAlone(sources.groupFile, *gid, account.login) ||
      !shadowGroupIsAccountsAlone(sources.groupShadowFile, account.login) ||
      !noOtherMember(sources.file, *gid, account.login)) {
    return std::nullopt;
  }
  return gid;
}

Result<Receiver> receiverFor(std::string_view dirPath,
                             std::string_view userName,
                             const AccountSources& sources) {
  Result<AccountEntry> account = lookupAccount(userName, sources);
  if (account.err) {
    return {{}, Error::Wrap("user %s not found. %w", {userName}, account.err)};
  }
  Result<int64_t> uid = ParseId(account.value.uid);
  if (uid.err) return {{}, uid.err};
  std::optional<uid_t> id = fitId<uid_t>(uid.value);
  if (!id) return {{}, Error::Path("chown", dirPath, EINVAL)};
  return {{*id, privateGroupOf(account.value, sources)}, Error()};
}

AccountNames AccountNamesFrom(const AccountSources& sources) {
  AccountNames names;
  names.user = [&sources](uid_t uid) {
    const std::string id = std::to_string(uid);
    Result<std::optional<AccountEntry>> found = scanAccountFile(
        sources.file, [&id](const AccountEntry& e) { return e.uid == id; });
    // A file that cannot be read finds none.
    if (!found.value) return std::string();
    return found.value->login;
  };
  names.group = [&sources](gid_t gid) {
    std::string name;
    scanLines(sources.groupFile, [&](std::string_view line) {
      std::string_view fields[4];
      if (!groupLine(line, fields)) return false;
      // An id that does not parse is -1, which no gid_t is.
      if (ParseId(fields[2]).value != static_cast<int64_t>(gid)) return false;
      name.assign(fields[0]);
      return true;
    });
    return name;
  };
  return names;
}

Error GrantWriteAccess(std::string_view dirPath, std::string_view userName,
                       const AccountSources& sources) {
  Result<uid_t> uid = ownerFor(dirPath, userName, sources);
  if (uid.err) return uid.err;
  std::string path(dirPath);
  if (path.find('\0') != std::string::npos) {
    return Error::Path("chown", dirPath, EINVAL);
  }
  int r;
  do {
    r = ::chown(path.c_str(), uid.value, static_cast<gid_t>(-1));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Error::Path("chown", dirPath, errno);
  return Error();
}

Error GrantWriteAccessAt(PathWalker& walk, const Entry& dir,
                         std::string_view dirPath,
                         const Result<Receiver>& owner) {
  if (owner.err) return owner.err;
  // The kernel's answer to a link that it refuses to follow.
  if (walk.crossedUnsafeLink()) {
    return Error::Path("chown", dirPath, EACCES).withWhy(walk.whyCrossed());
  }
  if (int err = walk.chownDir(dir, owner.value.uid)) {
    return Error::Path("chown", dirPath, err);
  }
  return Error();
}

}  // namespace fshelper
