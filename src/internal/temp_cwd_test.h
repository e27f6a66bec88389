// A test fixture for code that works on relative paths.
#ifndef FSHELPER_INTERNAL_TEMP_CWD_TEST_H_
#define FSHELPER_INTERNAL_TEMP_CWD_TEST_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#if defined(__linux__)
#include <sched.h>
#include <sys/mount.h>
#endif

namespace fshelper {

// Mounts a fresh tmpfs, root's with mode 0755, on dir, nosuid and nodev as
// desktop automounters mount a USB disk or not at all, in a mount namespace
// of this process's own that it enters on first use, so that nothing
// reaches the machine's. Only root on Linux can; elsewhere it fails with
// ENOTSUP. Returns 0 or the error number.
inline int MountPrivateTmpfs(const std::string& dir, bool nosuid) {
#if defined(__linux__)
  static const int entered = [] {
    if (::unshare(CLONE_NEWNS) != 0) return errno;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return errno;
    }
    return 0;
  }();
  if (entered != 0) return entered;
  const unsigned long flags = nosuid ? MS_NOSUID | MS_NODEV : 0;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, "mode=0755") != 0) {
    return errno;
  }
  return 0;
#else
  (void)dir;
  (void)nosuid;
  return ENOTSUP;
#endif
}

inline void UnmountPrivateTmpfs(const std::string& dir) {
#if defined(__linux__)
  ::umount2(dir.c_str(), MNT_DETACH);
#else
  (void)dir;
#endif
}

// Each test runs in a fresh temporary directory that is also the working
// directory, so that paths are relative and messages show them exactly as
// given. The directory may be searched by every account, so that a test may
// hand parts of it to others.
//
// With ownVolume, a test that runs as root on Linux gets that directory on a
// tmpfs of its own (MountPrivateTmpfs), so that what it sees of its volume
// is the test's choice and not that of wherever the temporary directory
// lies: systemd systems mount /tmp nosuid.
class TempCwdTest : public ::testing::Test {
 protected:
  explicit TempCwdTest(const char* prefix, bool ownVolume = false)
      : prefix_(prefix), ownVolume_(ownVolume) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        (std::string(prefix_) + ".XXXXXX"))
                           .string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    if (ownVolume_ && ::geteuid() == 0) {
      const int err = MountPrivateTmpfs(dir_, false);
      if (err != ENOTSUP) {
        ASSERT_EQ(err, 0) << "mount a tmpfs on " << dir_ << ": "
                          << std::strerror(err);
        mounted_ = true;
      }
    }
    oldCwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(oldCwd_, 0);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (oldCwd_ >= 0) {
      EXPECT_EQ(::fchdir(oldCwd_), 0);
      ::close(oldCwd_);
    }
    if (mounted_) UnmountPrivateTmpfs(dir_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;

 private:
  const char* prefix_;
  bool ownVolume_;
  bool mounted_ = false;
  int oldCwd_ = -1;
};

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_TEMP_CWD_TEST_H_
