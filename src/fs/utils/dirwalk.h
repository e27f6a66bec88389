// Walking a path one element at a time on directory descriptors, for a
// process that runs as root and acts on paths that other accounts can
// change. Every check and the change it guards use the same descriptor, so
// a rename or a link swapped in while the walk runs cannot redirect it; and
// a symbolic link is followed only when the walk can trust it.
#ifndef FSHELPER_FS_UTILS_DIRWALK_H_
#define FSHELPER_FS_UTILS_DIRWALK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string_view>

namespace fshelper {

// A file descriptor that is closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Called before each step of a walk that touches the file system, with the
// step ("look", "readlink", "open", "mkdir", "chown") and the name it is
// given; tests change the tree there to play a racing account.
using WalkHook =
    std::function<void(std::string_view step, std::string_view name)>;

// What a name led to. err is 0 when it exists; fd is open for directories
// only.
struct Entry {
  int err = 0;
  struct stat st {};
  UniqueFd fd;

  // Whether it was reached by following a symbolic link.
  bool viaLink = false;

  bool isDir() const { return err == 0 && S_ISDIR(st.st_mode); }
};

// The link rule. A symbolic link met on the way is followed when root owns
// it, or when the account that owns the link also owns what it leads to, so
// that an account can only point at what it could have made itself; links
// in a link's text are judged the same way. A ".." that leaves the target
// of an account's link, or goes further up from there, must also land on
// that account's own directory, or the link would have led to its parent.
// The links of Linux's /proc are followed by the kernel, and only root's
// are trusted. A link that breaks
// the rule is still looked through, because only looking is harmless, but
// the walk remembers it, and its callers then refuse to create or hand over
// anything beyond it.
class PathWalker {
 public:
  // With `handles` set the walk uses the platform's handles on links where
  // it has them (Linux); tests clear it to walk the way macOS does.
  explicit PathWalker(WalkHook hook = {}, bool handles = true)
      : hook_(std::move(hook)), handles_(handles) {}

  // The directory where a path starts: "/" for an absolute path, else the
  // working directory.
  Entry openStart(bool absolute);

  // What the element `name` (no "/", not empty) of the directory at dirfd
  // is. A symbolic link is followed when `follow` is set; more than 40
  // links over the walk fail with ELOOP, as in the kernel, and so does a
  // link that the kernel itself would refuse (fs.protected_symlinks) with
  // EACCES.
  Entry lookup(int dirfd, std::string_view name, bool follow);

  // Makes the directory `name` in dirfd with mode 0755 under the umask.
  // Returns 0 or the system's error number.
  int makeDir(int dirfd, std::string_view name);

  // Opens the directory `name` of dirfd without following a link; anything
  // else fails.
  Entry openDir(int dirfd, std::string_view name);

  // Whether `child` is still the entry `name` of the directory parentfd,
  // from which the walk entered it.
  bool stillAt(int parentfd, std::string_view name, const struct stat& child);

  // Counts as a link that breaks the rule.
  void refuse() { unsafe_ = true; }

  // Makes uid the owner of the directory open at fd, group unchanged.
  // Returns 0 or the system's error number; ENOTDIR if fd is no directory.
  int chownDir(int fd, uid_t uid);

  // Whether a link that breaks the rule has been followed.
  bool crossedUnsafeLink() const { return unsafe_; }

 private:
  Entry lookupIn(int dirfd, std::string_view name, bool follow, bool inText);
  Entry followLink(int dirfd, std::string_view name, const struct stat& link,
                   std::string_view text);
  Entry walkText(int dirfd, std::string_view text);
  bool kernelRefuses(int dirfd, const struct stat& link);
  void before(std::string_view step, std::string_view name) const {
    if (hook_) hook_(step, name);
  }

  WalkHook hook_;
  bool handles_;
  int links_ = 0;
  bool unsafe_ = false;
  // The owner of the last account's link followed; 0 when the last link
  // and every link in its text were root's.
  uid_t via_ = 0;
};

}  // namespace fshelper

#endif  // FSHELPER_FS_UTILS_DIRWALK_H_
