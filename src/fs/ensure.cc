#include "fs/ensure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "fs/utils/privileges.h"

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

// The same creation for a process that runs as root, on descriptors. It
// walks forward through the same parts (the path's leading parts as
// ParentPart cuts them) and reaches the same verdicts: the first part that
// does not resolve to a directory is either a non-directory, which fails,
// or missing, which starts the creation there. Each missing part is made
// with mkdirat in the descriptor of its parent and opened through that
// descriptor without following a link, so nothing can be slipped in
// between. The directory reached is left in *out for the hand-over.
Error createOnDescriptors(std::string_view dirPath, PathWalker& walk,
                          Entry* out) {
  std::vector<size_t> ends;
  for (std::string_view p = dirPath;;) {
    ends.push_back(p.size());
    p = ParentPart(p);
    if (p.empty()) break;
  }
  std::reverse(ends.begin(), ends.end());

  const bool absolute = !dirPath.empty() && dirPath.front() == '/';
  const size_t nul = dirPath.find('\0');
  walk.showAs("");
  Cursor cur = walk.start(absolute);
  if (!cur.dir.isDir()) {
    return Error::Path("mkdir", dirPath.substr(0, ends.front()),
                       cur.dir.err != 0 ? cur.dir.err : ENOTDIR);
  }

  bool creating = false;
  size_t unsafeEnd = 0;
  size_t start = 0;
  for (size_t end : ends) {
    // A link that breaks the rule, met while resolving the part before, is
    // remembered by where that part ends.
    if (unsafeEnd == 0 && walk.crossedUnsafeLink()) unsafeEnd = start;
    const std::string_view part = dirPath.substr(0, end);
    const bool trailing = !part.empty() && part.back() == '/';
    std::string_view name = part.substr(start);
    start = end;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const int refused = RefusedPart(end, nul, absolute, name);

    if (refused == 0 && name.empty()) continue;  // "/" itself
    if (refused == 0 && name == "..") {
      // A ".." always reaches a directory, as mkdir followed by lstat would
      // find.
      walk.showAs(part);
      Step up = walk.lookup(cur, name, true);
      if (!up.to.isDir()) {
        return Error::Path("mkdir", part, up.to.err != 0 ? up.to.err : ENOTDIR);
      }
      PathWalker::advance(cur, std::move(up));
      continue;
    }

    if (!creating) {
      Step found;
      if (refused != 0) {
        found.to.err = refused;
      } else {
        walk.showAs(part);
        found = walk.lookup(cur, name, true);
      }
      if (found.to.isDir()) {
        PathWalker::advance(cur, std::move(found));
        continue;
      }
      // A trailing "/" makes a non-directory fail to resolve, as a missing
      // part does.
      if (found.to.err == 0 && !trailing) {
        return Error::Path("mkdir", part, ENOTDIR);
      }
      // The walk's own needs, which the plain calls do not have, are
      // reported as they are rather than as a missing part.
      if (found.to.err == EMFILE || found.to.err == ENFILE ||
          found.to.err == ENOMEM) {
        return Error::Path("mkdir", part, found.to.err);
      }
      creating = true;
    }

    // Never make anything beyond a link that breaks the rule, even one that
    // only led to an existing parent.
    if (unsafeEnd != 0 && unsafeEnd < end) {
      return Error::Path("mkdir", dirPath.substr(0, unsafeEnd), EACCES)
          .withWhy(walk.whyCrossed());
    }
    walk.showAs(part);
    const int err = refused != 0 ? refused : walk.makeDir(cur, name);
    Step made;
    if (err == 0) {
      made = walk.openMade(cur, name);
    } else if (refused == 0) {
      // A failed mkdir is no failure when a directory stands there now:
      // another process made it meanwhile, or the name is ".". As with
      // lstat, a link counts only before a trailing "/".
      made = walk.lookup(cur, name, trailing);
    }
    if (!made.to.isDir()) {
      // Another's directory renamed over the new one is the walk's own
      // refusal, and it says why.
      return Error::Path("mkdir", part, err != 0 ? err : made.to.err)
          .withWhy(err == 0 ? walk.whyNotMade() : "");
    }
    PathWalker::advance(cur, std::move(made));
  }
  *out = std::move(cur.dir);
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

int RefusedPart(size_t end, size_t nul, bool absolute, std::string_view name) {
  if (nul < end) return EINVAL;
  if (end >= PATH_MAX) return ENAMETOOLONG;
  if (name.empty() && !absolute) return ENOENT;
  return 0;
}

Error EnsureDirWritable(std::string_view dirPath, std::string_view userName,
                        const AccountSources& accounts,
                        const EnsureHooks& hooks) {
  // Only a process that can do what its account cannot is worth steering
  // with a link; the plain calls serve everyone else.
  const bool privileged =
      hooks.privileged ? hooks.privileged() : RunsWithRootPowers();
  if (privileged) {
    // The account is needed first, since the walk trusts its own
    // directories, but creation comes first in what is reported: an unknown
    // account still gets its directory made, and then its error.
    Result<Receiver> owner;
    std::optional<Receiver> receiving;
    if (!userName.empty()) {
      owner = receiverFor(dirPath, userName, accounts);
      if (!owner.err) receiving = owner.value;
    }
    const AccountNames names = AccountNamesFrom(accounts);
    PathWalker walk(hooks.walk, receiving, hooks.sys);
    walk.nameAccountsBy(&names);
    Entry dir;
    if (Error err = createOnDescriptors(dirPath, walk, &dir)) {
      return Error::Wrap("can't create dir %s: %w", {dirPath}, err);
    }
    if (userName.empty()) return Error();
    return GrantWriteAccessAt(walk, dir, dirPath, owner);
  }
  if (Error err = createWithParents(dirPath)) {
    return Error::Wrap("can't create dir %s: %w", {dirPath}, err);
  }
  if (userName.empty()) return Error();
  return GrantWriteAccess(dirPath, userName, accounts);
}

}  // namespace fshelper
