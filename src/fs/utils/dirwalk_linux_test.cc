// Linux's calls of the descriptor walk against the kernel itself: the
// setting and the access lists that they read, as the kernel shows them, in
// a mount namespace of the test process's own.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fs/utils/dirwalk_fake_test.h"
#include "fs/utils/dirwalk_sys.h"
#include "fs/utils/volume.h"
#include "internal/temp_cwd_test.h"

namespace {

std::atomic<int> statxFailAt{0};
std::atomic<int> statxCalls{0};

}  // namespace

// Stands in for the C library's statx in this test binary, which the Linux
// layer calls, so that a test can make it fail (see CountStatx). Only the
// calls on a FUSE volume's descriptor count: the calls on other volumes,
// which the Linux layer need not make, are no part of what is tested.
extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask,
                     struct statx* buf) noexcept {
  const int r =
      static_cast<int>(::syscall(SYS_statx, dirfd, path, flags, mask, buf));
  const int err = errno;
  struct statfs fs;
  const bool fuse =
      *path == '\0' && ::fstatfs(dirfd, &fs) == 0 &&
      static_cast<long>(fs.f_type) == fshelper::kLinuxFuseSuperMagic;
  if (fuse && ++statxCalls == statxFailAt) {
    errno = EPERM;
    return -1;
  }
  errno = err;
  return r;
}

namespace fshelper {

void CountStatx(int failAt) {
  statxCalls = 0;
  statxFailAt = failAt;
}

int StatxCalls() { return statxCalls; }

namespace {

constexpr uid_t kOwner = 4242;
constexpr uid_t kOther = 4343;

size_t openDescriptors() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                    std::filesystem::directory_iterator()));
}

// A POSIX access ACL as Linux stores it: a version, then entries of a tag,
// a permission set and an id, little-endian, in the order of their tags and
// then their ids. Owner rwx, `named` users from kOther on with `perm`,
// owning group r-x, the mask, other r-x.
std::string accessList(uint32_t named, uint16_t perm, uint16_t mask) {
  std::string value;
  auto put = [&](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>(x >> (8 * i));
  };
  auto entry = [&](uint16_t tag, uint16_t p, uint32_t id) {
    put(tag, 2);
    put(p, 2);
    put(id, 4);
  };
  const uint32_t none = static_cast<uint32_t>(-1);
  put(2, 4);
  entry(0x01, 7, none);
  for (uint32_t i = 0; i < named; ++i) entry(0x02, perm, kOther + i);
  entry(0x04, 5, none);
  if (named > 0) entry(0x10, mask, none);
  entry(0x20, 5, none);
  return value;
}

class LinuxWalkSysTest : public TempCwdTest {
 protected:
  LinuxWalkSysTest() : TempCwdTest("dirwalk_linux_test", true) {}

  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to mount over the kernel's settings in a "
                      "mount namespace and to give directories away";
    }
    TempCwdTest::SetUp();
  }
};

// fs.protected_symlinks, as /proc shows it: only "0" is off; any other
// value, none, and a setting that cannot be opened or read count as on.
// With no standard input, as a daemon may run, the setting is opened as
// descriptor 0; an EINTR that an earlier call left in errno is no reason to
// open or read it again; and no descriptor is left open.
TEST_F(LinuxWalkSysTest, ProtectedSymlinksSetting) {
  const char* const setting = "/proc/sys/fs/protected_symlinks";
  WalkSys& sys = PlatformWalkSys();
  struct {
    const char* what;
    const char* text;
    bool on;
  } cases[] = {
      {"off", "0\n", false},
      {"on", "1\n", true},
      {"a later value", "2\n", true},
      {"empty", "", true},
  };
  const int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedIn, 0);
  ASSERT_EQ(::close(0), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(dir_ + "/setting") << c.text;
    ASSERT_EQ(::mount((dir_ + "/setting").c_str(), setting, nullptr, MS_BIND,
                      nullptr),
              0)
        << std::strerror(errno);
    const size_t before = openDescriptors();
    errno = EINTR;
    EXPECT_EQ(sys.protectedSymlinks(), c.on);
    EXPECT_EQ(openDescriptors(), before);
    ASSERT_EQ(::umount2(setting, 0), 0) << std::strerror(errno);
  }
  ASSERT_EQ(::dup2(savedIn, 0), 0);
  ::close(savedIn);

  // Nothing there to open; then a directory, which opens but cannot be
  // read.
  ASSERT_EQ(MountPrivateTmpfs("/proc/sys/fs", true), 0);
  EXPECT_TRUE(sys.protectedSymlinks());
  ASSERT_EQ(::mkdir(setting, 0755), 0);
  EXPECT_TRUE(sys.protectedSymlinks());
  UnmountPrivateTmpfs("/proc/sys/fs");
}

// A directory's POSIX ACL, read through the descriptor's entry in /proc: it
// lets another account write when it names one with write permission that
// its mask leaves, or when it is too long to read whole and the group write
// bit, which shows the mask, is set. Without that bit, no list is read.
TEST_F(LinuxWalkSysTest, AccessLists) {
  WalkSys& sys = PlatformWalkSys();
  struct {
    const char* what;
    mode_t mode;
    uint32_t named;
    uint16_t perm, mask;
    bool others;
  } cases[] = {
      {"no list, group-writable", 0775, 0, 0, 0, false},
      {"u:4343:rwx", 0775, 1, 7, 7, true},
      {"u:4343:r-x", 0775, 1, 5, 7, false},
      {"u:4343:rwx, mask r-x", 0755, 1, 7, 5, false},
      // More entries than the reading buffer holds.
      {"100 named readers", 0775, 100, 5, 7, true},
      {"100 named writers, mask r-x", 0755, 100, 7, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("d");
    ASSERT_EQ(::mkdir("d", 0700), 0);
    ASSERT_EQ(::chown("d", kOwner, kOwner), 0);
    ASSERT_EQ(::chmod("d", c.mode), 0);
    if (c.named > 0) {
      const std::string value = accessList(c.named, c.perm, c.mask);
      ASSERT_EQ(::setxattr("d", "system.posix_acl_access", value.data(),
                           value.size(), 0),
                0)
          << std::strerror(errno);
    }
    const int fd = ::open("d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(sys.aclLetsOthersChange(fd, st), c.others);
    ::close(fd);
  }

  // A file system without access lists: the group write bit is the group's.
  ASSERT_EQ(::mkdir("ram", 0755), 0);
  ASSERT_EQ(::mount("ram", "ram", "ramfs", 0, "mode=0775"), 0)
      << std::strerror(errno);
  const int fd = ::open("ram", O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_FALSE(sys.aclLetsOthersChange(fd, st));
  ::close(fd);
  ::umount2("ram", MNT_DETACH);
}

}  // namespace
}  // namespace fshelper

#endif  // __linux__
