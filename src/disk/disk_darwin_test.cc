#include "disk/disk_darwin.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace fshelper {
namespace darwin {
namespace {

TEST(MountOptionsTextTest, FixedOrder) {
  struct {
    uint32_t flags;
    const char* want;
  } cases[] = {
      {0, "rw"},
      {kMntRdonly | kMntDontbrowse | kMntJournaled, "ro,nobrowse,journaled"},
      {kMntNodev | kMntNoatime, "rw,noatime,nodev"},
      {kMntRdonly | kMntSynchronous | kMntNoexec | kMntNosuid | kMntNodev |
           kMntUnion | kMntAsync | kMntDontbrowse | kMntAutomounted |
           kMntJournaled | kMntMultilabel | kMntNoatime,
       "ro,sync,noexec,nosuid,union,async,nobrowse,automounted,journaled,"
       "multilabel,noatime,nodev"},
      // Bits outside the table, such as MNT_LOCAL and MNT_ROOTFS.
      {0x1000 | 0x4000, "rw"},
      {0xFFFFFFFF,
       "ro,sync,noexec,nosuid,union,async,nobrowse,automounted,journaled,"
       "multilabel,noatime,nodev"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MountOptionsText(c.flags), c.want) << std::hex << c.flags;
  }
}

// A record as the system writes it: name fields NUL-padded unless a name
// fills its field, and every other byte nonzero so that a decoder reading
// the wrong bytes shows it.
struct Record {
  std::string from, on, type;
  uint32_t flags = 0;
};

std::vector<unsigned char> Bytes(const Record& r) {
  std::vector<unsigned char> b(kStatfsSize, 0xAB);
  auto put = [&](size_t off, size_t size, const std::string& s) {
    std::memset(b.data() + off, 0, size);
    std::memcpy(b.data() + off, s.data(), std::min(size, s.size()));
  };
  std::memcpy(b.data() + kFlagsOffset, &r.flags, sizeof r.flags);
  put(kFstypenameOffset, kFstypenameSize, r.type);
  put(kMntonnameOffset, kMntonnameSize, r.on);
  put(kMntfromnameOffset, kMntfromnameSize, r.from);
  return b;
}

TEST(DecodeStatfsTest, Fields) {
  const std::string longName = "/" + std::string(1023, 'm');
  struct {
    const char* name;
    Record in;
    PartitionStat want;
  } cases[] = {
      {"root",
       {"/dev/disk3s1s1", "/", "apfs", kMntRdonly | kMntJournaled | 0x5000},
       {"/dev/disk3s1s1", "/", "apfs", "ro,journaled"}},
      {"mount point fills its field",
       {"map auto_home", longName, "autofs", kMntAutomounted},
       {"map auto_home", longName, "autofs", "rw,automounted"}},
      {"type name fills its field",
       {"x", "/x", "abcdefghijklmnop", 0},
       {"x", "/x", "abcdefghijklmnop", "rw"}},
      {"leading NULs, text after a NUL",
       {std::string("\0\0abc\0xyz", 9), std::string("\0/v\0w", 5), "", 0},
       {"abc", "/v", "", "rw"}},
      {"bytes as they are",
       {"\xff", "/Volumes/a\tb\xed\xa0\x80", "\xc3\xa9", kMntNodev},
       {"\xff", "/Volumes/a\tb\xed\xa0\x80", "\xc3\xa9", "rw,nodev"}},
  };
  for (const auto& c : cases) {
    PartitionStat p = DecodeStatfs(Bytes(c.in).data());
    EXPECT_EQ(p.Device, c.want.Device) << c.name;
    EXPECT_EQ(p.Mountpoint, c.want.Mountpoint) << c.name;
    EXPECT_EQ(p.Fstype, c.want.Fstype) << c.name;
    EXPECT_EQ(p.Opts, c.want.Opts) << c.name;
  }
}

// A getfsstat over a scripted table: the first call counts `counted`
// mounts, the second writes up to `written` records of `table` (as many as
// fit). Either call can be made to fail.
struct FakeGetfsstat {
  FakeGetfsstat(std::vector<Record> t, int c, int w, int fc = 0, int fe = 0)
      : table(std::move(t)),
        counted(c),
        written(w),
        failCall(fc),
        failErrno(fe) {}

  std::vector<Record> table;
  int counted;
  int written;
  int failCall;  // 1 or 2; 0 for none
  int failErrno;
  std::vector<std::pair<bool, int>> calls;  // buffer given, size

  int operator()(void* buf, int bufsize, int mode) {
    EXPECT_EQ(mode, kMntWait);
    calls.emplace_back(buf != nullptr, bufsize);
    if (static_cast<int>(calls.size()) == failCall) {
      errno = failErrno;
      return -1;
    }
    if (buf == nullptr) return calls.size() == 1 ? counted : written;
    int n = std::min(written, bufsize / static_cast<int>(kStatfsSize));
    auto* out = static_cast<unsigned char*>(buf);
    for (int i = 0; i < n; ++i) {
      std::memcpy(out + static_cast<size_t>(i) * kStatfsSize,
                  Bytes(table[static_cast<size_t>(i)]).data(), kStatfsSize);
    }
    return n;
  }
};

std::vector<Record> Table(int n) {
  std::vector<Record> t;
  for (int i = 0; i < n; ++i) {
    std::string s = std::to_string(i);
    t.push_back({"/dev/disk" + s, "/Volumes/v" + s, "apfs", 0});
  }
  return t;
}

std::vector<std::string> Mountpoints(const PartitionList& list) {
  std::vector<std::string> m;
  for (const PartitionStat& p : *list) m.push_back(p.Mountpoint);
  return m;
}

TEST(PartitionsFromGetfsstatTest, CallsAndRecordsWalked) {
  struct {
    const char* name;
    int counted, written;
    std::vector<std::string> want;
  } cases[] = {
      {"as counted", 3, 3, {"/Volumes/v0", "/Volumes/v1", "/Volumes/v2"}},
      {"fewer written than counted", 3, 2, {"/Volumes/v0", "/Volumes/v1"}},
      // The buffer holds only the counted records; a system that claims to
      // have written more is still read no further.
      {"more written than counted", 2, 5, {"/Volumes/v0", "/Volumes/v1"}},
  };
  for (const auto& c : cases) {
    FakeGetfsstat fake{Table(5), c.counted, c.written};
    Result<PartitionList> r = PartitionsFromGetfsstat(std::ref(fake));
    ASSERT_FALSE(r.err) << c.name;
    ASSERT_TRUE(r.value) << c.name;
    EXPECT_EQ(Mountpoints(r.value), c.want) << c.name;
    const int size = c.counted * static_cast<int>(kStatfsSize);
    EXPECT_EQ(fake.calls,
              (std::vector<std::pair<bool, int>>{{false, 0}, {true, size}}))
        << c.name;
  }
}

TEST(PartitionsFromGetfsstatTest, NoneIsAbsent) {
  struct {
    const char* name;
    int counted, written;
  } cases[] = {
      {"none counted", 0, 0},
      // Mounts that appear after the count are not listed.
      {"none counted, some by the second call", 0, 4},
      {"counted, none written", 2, 0},
  };
  for (const auto& c : cases) {
    FakeGetfsstat fake{Table(4), c.counted, c.written};
    Result<PartitionList> r = PartitionsFromGetfsstat(std::ref(fake));
    EXPECT_FALSE(r.err) << c.name;
    EXPECT_FALSE(r.value.has_value()) << c.name;
    ASSERT_EQ(fake.calls.size(), 2u) << c.name;
    if (c.counted == 0) {
      EXPECT_EQ(fake.calls[1], std::make_pair(false, 0)) << c.name;
    }
  }
}

TEST(PartitionsFromGetfsstatTest, FailureIsBareSystemError) {
  for (int call : {1, 2}) {
    FakeGetfsstat fake{Table(2), 2, 2, call, EIO};
    Result<PartitionList> r = PartitionsFromGetfsstat(std::ref(fake));
    EXPECT_EQ(r.err.text(), "input/output error") << call;
    EXPECT_EQ(r.err.errnum(), EIO) << call;
    EXPECT_FALSE(r.value.has_value()) << call;
    EXPECT_EQ(fake.calls.size(), static_cast<size_t>(call));
  }
}

TEST(PartitionsFromGetfsstatTest, CountBeyondAnIntBufferSizeFails) {
  const int most = static_cast<int>(INT_MAX / kStatfsSize);
  FakeGetfsstat fake{{}, most + 1, 0};
  Result<PartitionList> r = PartitionsFromGetfsstat(std::ref(fake));
  EXPECT_EQ(r.err.text(), "invalid argument");
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(fake.calls.size(), 1u);
  // The largest count whose buffer size fits is taken: its buffer of about
  // 2 GiB is allocated, and left untouched by a second call that writes
  // nothing.
  FakeGetfsstat largest{{}, most, 0};
  r = PartitionsFromGetfsstat(std::ref(largest));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(r.value.has_value());
  EXPECT_EQ(largest.calls,
            (std::vector<std::pair<bool, int>>{
                {false, 0}, {true, most * static_cast<int>(kStatfsSize)}}));
}

}  // namespace
}  // namespace darwin
}  // namespace fshelper
