#include "fs/ensure.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace fshelper {

namespace {

// The C interface would cut a path short at a NUL byte and act on another
// file, so such a path fails as an invalid argument instead.
bool hasNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

// What stat or lstat finds at a path; kNone also when the call fails for
// any other reason than absence.
enum class Found { kNone, kDir, kOther };

Found statPath(const std::string& path, bool followLink) {
  if (hasNul(path)) return Found::kNone;
  struct stat st;
  int r;
  do {
    r = followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Found::kNone;
  return S_ISDIR(st.st_mode) ? Found::kDir : Found::kOther;
}

int makeDir(const std::string& path) {
  if (hasNul(path)) {
    errno = EINVAL;
    return -1;
  }
  int r;
  do {
    r = ::mkdir(path.c_str(), 0755);
  } while (r != 0 && errno == EINTR);
  return r;
}

// A failed stat only steers the creation: whatever its reason, mkdir is
// tried, and mkdir's own failure is what gets reported.
Error createWithParents(const std::string& path) {
  switch (statPath(path, true)) {
    case Found::kDir:
      return Error();
    case Found::kOther:
      return Error::Path("mkdir", path, ENOTDIR);
    case Found::kNone:
      break;
  }
  std::string_view parent = ParentPart(path);
  if (!parent.empty()) {
    if (Error err = createWithParents(std::string(parent))) return err;
  }
  if (makeDir(path) == 0) return Error();
  int mkdirErr = errno;
  // Another process may have made it meanwhile, and "x/." exists as soon as
  // x does.
  if (statPath(path, false) == Found::kDir) return Error();
  return Error::Path("mkdir", path, mkdirErr);
}

}  // namespace

std::string_view ParentPart(std::string_view path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start == 0) return {};
  return path.substr(0, start - 1);
}

Error EnsureDirWritable(std::string_view dirPath, std::string_view userName,
                        const AccountSources& accounts) {
  if (Error err = createWithParents(std::string(dirPath))) {
    return Error::Wrap("can't create dir %s: %w", {dirPath}, err);
  }
  if (userName.empty()) return Error();
  return GrantWriteAccess(dirPath, userName, accounts);
}

}  // namespace fshelper
