// A FUSE file system for tests, served by a thread of the test process: a
// fixed tree of directories and links, mounted by root as the account
// `user` would have mounted it (the mount's user_id=), nosuid and nodev as
// the system mounts every user's. It answers only what a walk asks: the
// file system's figures, a look at a name or at a node, a link's text, the
// opening of a directory; everything else fails with ENOSYS. Linux only.
#ifndef FSHELPER_FS_UTILS_FUSE_FAKE_TEST_H_
#define FSHELPER_FS_UTILS_FUSE_FAKE_TEST_H_

#if defined(__linux__)
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace fshelper {

class FakeFuse {
 public:
  // One node below the root (node 1): a directory, or a link with `text`,
  // in the directory node `parent`. Nodes are numbered from 2 in order.
  struct Node {
    uint64_t parent;
    std::string name;
    mode_t mode;  // S_IFDIR or S_IFLNK with permissions
    std::string text;
  };

  FakeFuse() = default;
  FakeFuse(const FakeFuse&) = delete;
  FakeFuse& operator=(const FakeFuse&) = delete;
  ~FakeFuse() { unmount(); }

  // Mounts the tree on dir; the root is a directory with mode 0755. All of
  // it is user's. Returns 0 or the error number.
  int mount(const std::string& dir, uid_t user, std::vector<Node> nodes) {
    user_ = user;
    nodes_ = std::move(nodes);
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return errno;
    if (::pipe2(stop_, O_CLOEXEC) != 0) return errno;
    const std::string options =
        "fd=" + std::to_string(fd_) +
        ",rootmode=40755,user_id=" + std::to_string(user) +
        ",group_id=" + std::to_string(user) +
        ",allow_other,default_permissions";
    if (::mount("fshelper-test", dir.c_str(), "fuse.fshelper-test",
                MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return errno;
    }
    dir_ = dir;
    server_ = std::thread([this] { serve(); });
    return 0;
  }

  void unmount() {
    if (!dir_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
    dir_.clear();
    if (server_.joinable()) {
      const char c = 0;
      (void)!::write(stop_[1], &c, 1);
      server_.join();
    }
    for (int* fd : {&fd_, &stop_[0], &stop_[1]}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  // The node numbered n, or null; the root is 1.
  const Node* node(uint64_t n) const {
    return n >= 2 && n - 2 < nodes_.size() ? &nodes_[n - 2] : nullptr;
  }
  bool known(uint64_t n) const { return n == FUSE_ROOT_ID || node(n); }

  fuse_attr attrOf(uint64_t n) const {
    fuse_attr a{};
    const Node* nd = node(n);
    a.ino = n;
    a.mode = nd ? nd->mode : S_IFDIR | 0755;
    a.nlink = S_ISDIR(a.mode) ? 2 : 1;
    a.size = nd && S_ISLNK(a.mode) ? nd->text.size() : 0;
    a.uid = user_;
    a.gid = user_;
    a.blksize = 4096;
    a.atime = a.mtime = a.ctime = 1700000000;
    return a;
  }

  void reply(uint64_t unique, int err, const void* body, size_t size) {
    fuse_out_header h{};
    h.len = static_cast<uint32_t>(sizeof h + (err == 0 ? size : 0));
    h.error = -err;
    h.unique = unique;
    std::string out(reinterpret_cast<const char*>(&h), sizeof h);
    if (err == 0) out.append(static_cast<const char*>(body), size);
    (void)!::write(fd_, out.data(), out.size());
  }
  template <typename T>
  void reply(uint64_t unique, const T& body) {
    reply(unique, 0, &body, sizeof body);
  }

  void serve() {
    std::vector<char> buf(FUSE_MIN_READ_BUFFER + (1 << 17));
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) {
        continue;
      }
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      fuse_in_header in;
      std::memcpy(&in, buf.data(), sizeof in);
      answer(in, buf.data() + sizeof in,
             static_cast<size_t>(n) - sizeof(fuse_in_header));
    }
  }

  void answer(const fuse_in_header& in, const char* arg, size_t size) {
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        std::memcpy(&init, arg, std::min(size, sizeof init));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = 4096;
        out.time_gran = 1;
        reply(in.unique, out);
        return;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        return;  // no answer expected
      case FUSE_LOOKUP: {
        const std::string name(arg, strnlen(arg, size));
        for (uint64_t n = 2; node(n); ++n) {
          if (node(n)->parent == in.nodeid && node(n)->name == name) {
            fuse_entry_out out{};
            out.nodeid = n;
            out.attr = attrOf(n);
            reply(in.unique, out);
            return;
          }
        }
        reply(in.unique, ENOENT, nullptr, 0);
        return;
      }
      case FUSE_GETATTR: {
        if (!known(in.nodeid)) {
          reply(in.unique, ENOENT, nullptr, 0);
          return;
        }
        fuse_attr_out out{};
        out.attr = attrOf(in.nodeid);
        reply(in.unique, out);
        return;
      }
      case FUSE_READLINK: {
        const Node* nd = node(in.nodeid);
        if (!nd || !S_ISLNK(nd->mode)) break;
        reply(in.unique, 0, nd->text.data(), nd->text.size());
        return;
      }
      case FUSE_OPENDIR: {
        if (!known(in.nodeid)) break;
        fuse_open_out out{};
        reply(in.unique, out);
        return;
      }
      case FUSE_RELEASEDIR:
        reply(in.unique, 0, nullptr, 0);
        return;
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.frsize = 4096;
        out.st.namelen = 255;
        reply(in.unique, out);
        return;
      }
      case FUSE_GETXATTR:
        reply(in.unique, ENODATA, nullptr, 0);
        return;
      default:
        break;
    }
    reply(in.unique, ENOSYS, nullptr, 0);
  }

  uid_t user_ = 0;
  std::vector<Node> nodes_;
  std::string dir_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread server_;
};

}  // namespace fshelper

#endif  // __linux__

#endif  // FSHELPER_FS_UTILS_FUSE_FAKE_TEST_H_
