/*
 * Checks the block arithmetic on fixed numbers, and the path query through its error texts and the
 * root directory's sizes.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "disk/disk.h"

namespace fshelper {
namespace {

TEST(UsageFromBlocksTest, Products) {
  UsageStat u = UsageFromBlocks(4096, 1000, 10);
  EXPECT_EQ(u.Total, 4096000u);
  EXPECT_EQ(u.Free, 40960u);
  u = UsageFromBlocks(0, 1000, 10);
  EXPECT_EQ(u.Total, 0u);
  EXPECT_EQ(u.Free, 0u);
}

TEST(UsageFromBlocksTest, OverflowClamps) {
  // 2^20 times nearly 2^63 overflows and clamps, while 2^20 times 2^20 is exactly 2^40: one
  // clamped product leaves the other alone.
  UsageStat u = UsageFromBlocks(1u << 20, UINT64_MAX / 2, 1u << 20);
  EXPECT_EQ(u.Total, UINT64_MAX);
  EXPECT_EQ(u.Free, uint64_t{1} << 40);
}

TEST(UsageWithContextTest, Failures) {
  // The explicit length keeps the bytes from the NUL on; without it the string would be just "/".
  Result<UsageStat> r = UsageWithContext(Context{}, std::string("/\0x", 3));
  EXPECT_EQ(r.err.text(), "invalid argument");
  EXPECT_EQ(r.err.errnum(), EINVAL);
  r = UsageWithContext(Context{}, "");
  EXPECT_EQ(r.err.text(), "no such file or directory");
  r = UsageWithContext(Context{}, "/nonexistent/fshelper-test");
  EXPECT_EQ(r.err.text(), "no such file or directory");
}

TEST(UsageWithContextTest, SamePathsAgree) {
  Result<UsageStat> a = UsageWithContext(Context{}, "/");
  Result<UsageStat> b = UsageWithContext(Context{}, "/.");
  ASSERT_FALSE(a.err);
  ASSERT_FALSE(b.err);
  EXPECT_GT(a.value.Total, 0u);
  // Free is not compared, as it may change between the two calls.
  EXPECT_EQ(a.value.Total, b.value.Total);
}

}  // namespace
}  // namespace fshelper
