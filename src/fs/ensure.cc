#include "fs/ensure.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace fshelper {

namespace {

// The path and every leading part of it that the creation touches share one
// buffer: a part is passed to the system by putting a NUL byte after it for
// the length of the call. A path of tens of thousands of elements thus costs
// no more memory than itself, where a copy per part would cost the square.
class PathBuffer {
 public:
  explicit PathBuffer(std::string_view path)
      : buf_(path), nul_(path.find('\0')) {}

  std::string_view part(size_t len) const {
    return std::string_view(buf_).substr(0, len);
  }

  // Runs call on the NUL-terminated part of length len. The C interface
  // would cut a part holding a NUL byte short and act on another file, so
  // such a part fails as an invalid argument instead.
  template <typename Call>
  int with(size_t len, Call call) {
    if (nul_ != std::string_view::npos && nul_ < len) {
      errno = EINVAL;
      return -1;
    }
    char saved = buf_[len];
    buf_[len] = '\0';
    int r;
    do {
      r = call(buf_.c_str());
    } while (r != 0 && errno == EINTR);
    int err = errno;
    buf_[len] = saved;
    errno = err;
    return r;
  }

 private:
  std::string buf_;
  size_t nul_;
};

// What stat or lstat finds at a part; kNone also when the call fails for
// any other reason than absence.
enum class Found { kNone, kDir, kOther };

Found statPart(PathBuffer& path, size_t len, bool followLink) {
  struct stat st;
  int r = path.with(len, [&](const char* p) {
    return followLink ? ::stat(p, &st) : ::lstat(p, &st);
  });
  if (r != 0) return Found::kNone;
  return S_ISDIR(st.st_mode) ? Found::kDir : Found::kOther;
}

// Creates the path with its missing parents. Each part is looked at with
// stat, from the whole path up to the first part that exists or has no
// parent; then the missing ones are made from the top down. A failed stat
// only steers the creation: whatever its reason, mkdir is tried, and
// mkdir's own failure is what gets reported.
Error createWithParents(std::string_view dirPath) {
  PathBuffer path(dirPath);
  std::vector<size_t> missing;
  std::string_view cur = dirPath;
  for (;;) {
    Found found = statPart(path, cur.size(), true);
    if (found == Found::kDir) break;
    if (found == Found::kOther) return Error::Path("mkdir", cur, ENOTDIR);
    missing.push_back(cur.size());
    cur = ParentPart(cur);
    if (cur.empty()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (path.with(*it, [](const char* p) { return ::mkdir(p, 0755); }) == 0) {
      continue;
    }
    int mkdirErr = errno;
    // Another process may have made it meanwhile, and "x/." exists as soon
    // as x does.
    if (statPart(path, *it, false) == Found::kDir) continue;
    return Error::Path("mkdir", path.part(*it), mkdirErr);
  }
  return Error();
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
  if (Error err = createWithParents(dirPath)) {
    return Error::Wrap("can't create dir %s: %w", {dirPath}, err);
  }
  if (userName.empty()) return Error();
  return GrantWriteAccess(dirPath, userName, accounts);
}

}  // namespace fshelper
