// A test fixture for code that works on relative paths.
#ifndef FSHELPER_INTERNAL_TEMP_CWD_TEST_H_
#define FSHELPER_INTERNAL_TEMP_CWD_TEST_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fshelper {

// Each test runs in a fresh temporary directory that is also the working
// directory, so that paths are relative and messages show them exactly as
// given. The directory may be searched by every account, so that a test may
// hand parts of it to others.
class TempCwdTest : public ::testing::Test {
 protected:
  explicit TempCwdTest(const char* prefix) : prefix_(prefix) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        (std::string(prefix_) + ".XXXXXX"))
                           .string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    oldCwd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(oldCwd_, 0);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    if (oldCwd_ >= 0) {
      EXPECT_EQ(::fchdir(oldCwd_), 0);
      ::close(oldCwd_);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string dir_;

 private:
  const char* prefix_;
  int oldCwd_ = -1;
};

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_TEMP_CWD_TEST_H_
