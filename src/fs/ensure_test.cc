#include "fs/ensure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include "fs/utils/dirwalk_fake_test.h"
#include "fs/utils/privileges.h"
#include "internal/temp_cwd_test.h"

namespace fshelper {
namespace {

using namespace std::string_literals;

class EnsureTest : public TempCwdTest {
 protected:
  EnsureTest() : TempCwdTest("ensure_test", true) {}

  static mode_t modeOf(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return 0;
    return st.st_mode;
  }
  static struct stat statOf(const char* path) {
    struct stat st {};
    EXPECT_EQ(::stat(path, &st), 0) << path;
    return st;
  }
  static void writeFile(const char* path, const char* content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Accounts from a fixture file, so that hand-overs need no real account.
  AccountSources accounts() {
    writeFile("passwd", "builder:x:4242:20::/h:/bin/sh\n");
    AccountSources a;
    a.file = dir_ + "/passwd";
    a.getenv = [](const char*) -> const char* { return nullptr; };
    a.system = nullptr;
    return a;
  }

  void handOver(const EnsureHooks& hooks);
  void veryDeep(const std::string& path, const EnsureHooks& hooks);
};

// The ways of creating: the plain calls of an unprivileged process, and the
// descriptor walk of root, with this platform's calls and with calls that
// behave as macOS's do, in either of the answers that macOS may give to an
// open of a link as a directory (see TestWalkSys::Calls). Without links
// that break the walk's rule they must give the same results, which these
// tables check for each.
enum class Way { kPlain, kWalk, kWalkDarwinCalls, kWalkDarwinCallsLinksLoop };
constexpr Way kWays[] = {Way::kPlain, Way::kWalk, Way::kWalkDarwinCalls,
                         Way::kWalkDarwinCallsLinksLoop};
constexpr TestWalkSys::Calls kDescriptorCalls[] = {
    TestWalkSys::Calls::kPlatform, TestWalkSys::Calls::kDarwin,
    TestWalkSys::Calls::kDarwinLinksLoop};

EnsureHooks way(Way w) {
  static TestWalkSys darwin(TestWalkSys::Calls::kDarwin);
  static TestWalkSys darwinLoop(TestWalkSys::Calls::kDarwinLinksLoop);
  EnsureHooks h;
  h.privileged = [w] { return w != Way::kPlain; };
  if (w == Way::kWalkDarwinCalls) h.sys = &darwin;
  if (w == Way::kWalkDarwinCallsLinksLoop) h.sys = &darwinLoop;
  return h;
}
const char* wayName(Way w) {
  switch (w) {
    case Way::kPlain:
      return "plain";
    case Way::kWalk:
      return "walk";
    case Way::kWalkDarwinCalls:
      return "walk with macOS calls";
    case Way::kWalkDarwinCallsLinksLoop:
      return "walk with macOS calls, ELOOP for a link";
  }
  return "";
}

TEST_F(EnsureTest, CreatesParentsUnderUmask) {
  struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{022, 0755}, {077, 0700}, {0, 0755}};
  for (Way walk : kWays) {
    for (const auto& c : cases) {
      std::filesystem::remove_all("a");
      mode_t old = ::umask(c.umask);
      Error err = EnsureDirWritable("a/b/c", "", {}, way(walk));
      ::umask(old);
      EXPECT_FALSE(err) << err.text();
      for (const char* p : {"a", "a/b", "a/b/c"}) {
        EXPECT_EQ(modeOf(p), S_IFDIR | c.mode)
            << p << " umask " << c.umask << " " << wayName(walk);
      }
    }
  }
}

TEST_F(EnsureTest, OddPathsCreateTheirDirectory) {
  struct {
    std::string path;
    const char* dir;
  } cases[] = {
      {"x//", "x"},
      {"y/.", "y"},
      {"p/q/./", "p/q"},
      {"a/b//c/", "a/b/c"},
      {"./r/s", "r/s"},
      {"z/../z2", "z2"},
      // Names that only begin with "..", or are longer dots, are names
      // like any other, and are made.
      {"a/..cache", "a/..cache"},
      {"...", "..."},
      {"..x", "..x"},
      // An absolute path starts at "/", wherever the working directory is,
      // and so does one that starts with more than one "/".
      {dir_ + "/abs/b", "abs/b"},
      {"/" + dir_ + "/abs2//c/", "abs2/c"},
  };
  for (Way walk : kWays) {
    for (const auto& c : cases) {
      Error err = EnsureDirWritable(c.path, "", {}, way(walk));
      EXPECT_FALSE(err) << c.path << ": " << err.text() << " " << wayName(walk);
      EXPECT_TRUE(S_ISDIR(modeOf(c.dir))) << c.path;
      std::filesystem::remove_all(c.dir);
    }
  }
}

TEST_F(EnsureTest, ExistingDirectoryUntouched) {
  ASSERT_EQ(::mkdir("d", 0700), 0);
  ASSERT_EQ(::chmod("d", 0751), 0);
  writeFile("d/f", "contents");
  ASSERT_EQ(::symlink("d", "link"), 0);
  for (Way walk : kWays) {
    // "/" itself: nothing to make there, and no part to look up in it.
    for (const char* path :
         {"d", "d/", "link", "link/", "d/.", "link/../d", "/"}) {
      EXPECT_FALSE(EnsureDirWritable(path, "", {}, way(walk)))
          << path << " " << wayName(walk);
    }
  }
  EXPECT_EQ(modeOf("d"), S_IFDIR | 0751);
  EXPECT_TRUE(S_ISLNK(modeOf("link")));
  EXPECT_EQ(std::filesystem::file_size("d/f"), 8u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("d"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(EnsureTest, FailuresNameTheFailingPart) {
  writeFile("f", "");
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  ASSERT_EQ(::symlink("loop", "loop"), 0);
  struct {
    std::string path;
    std::string text;
  } cases[] = {
      {"", "can't create dir : mkdir : no such file or directory"},
      {"f", "can't create dir f: mkdir f: not a directory"},
      // stat refuses "f/" outright, so mkdir is tried and fails on the file.
      {"f/", "can't create dir f/: mkdir f/: file exists"},
      {"f/a/b", "can't create dir f/a/b: mkdir f: not a directory"},
      {"f//a", "can't create dir f//a: mkdir f/: file exists"},
      {"f/..", "can't create dir f/..: mkdir f: not a directory"},
      {"loop", "can't create dir loop: mkdir loop: file exists"},
      {"loop/x", "can't create dir loop/x: mkdir loop: file exists"},
      {"dangling", "can't create dir dangling: mkdir dangling: file exists"},
      {"dangling/x",
       "can't create dir dangling/x: mkdir dangling: file exists"},
      // The C interface would stop at the NUL and create "n".
      {"n\0m"s, "can't create dir n\0m: mkdir n\0m: invalid argument"s},
      // Only the part that holds the NUL is refused: its parent is made.
      {"d/n\0m"s, "can't create dir d/n\0m: mkdir d/n\0m: invalid argument"s},
      // The NUL is refused before the length is.
      {std::string(5000, 'x') + "\0"s,
       "can't create dir " + std::string(5000, 'x') + "\0: mkdir "s +
           std::string(5000, 'x') + "\0: invalid argument"s},
  };
  for (Way walk : kWays) {
    for (const auto& c : cases) {
      Error err = EnsureDirWritable(c.path, "builder", accounts(), way(walk));
      EXPECT_EQ(err.text(), c.text) << c.path << " " << wayName(walk);
      EXPECT_EQ(err.cause().text(), c.text.substr(c.text.find(": ") + 2));
    }
    // An empty path is relative and refused however it is given: with no
    // text at all, or cut from one that starts with "/".
    for (std::string_view empty :
         {std::string_view(), std::string_view("/", 0)}) {
      EXPECT_EQ(
          EnsureDirWritable(empty, "builder", accounts(), way(walk)).text(),
          "can't create dir : mkdir : no such file or directory")
          << wayName(walk);
    }
  }
  EXPECT_EQ(modeOf("n"), 0u);
  EXPECT_TRUE(S_ISDIR(modeOf("d")));
  EXPECT_EQ(modeOf("d/n"), 0u);
}

// The walk's own needs, which the plain calls do not have, failing at a
// part (descriptors or memory running out as it opens the part) are
// reported as they are: the part is neither taken for a missing one, to be
// made (again, when it exists), nor looked at a second time.
TEST_F(EnsureTest, WalksOwnNeedsFailingAreReported) {
  ASSERT_EQ(::mkdir("a", 0755), 0);
  struct {
    int err;
    const char* text;
  } cases[] = {
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {ENOMEM, "cannot allocate memory"},
  };
  for (auto calls : kDescriptorCalls) {
    for (const auto& c : cases) {
      // An existing part, a missing one, and the working directory that a
      // relative path starts from.
      for (const std::string part : {"a", "m", "."}) {
        const std::string path = part + "/new";
        SCOPED_TRACE(::testing::Message() << path << ", " << c.text << ", "
                                          << ::testing::PrintToString(calls));
        TestWalkSys sys(calls);
        bool failed = false;
        sys.openFails = [&](const char* name) {
          if (failed || name != part) return 0;
          failed = true;
          return c.err;
        };
        EnsureHooks hooks;
        hooks.privileged = [] { return true; };
        hooks.sys = &sys;
        EXPECT_EQ(
            EnsureDirWritable(path, "", accounts(), hooks).text(),
            "can't create dir " + path + ": mkdir " + part + ": " + c.text);
        EXPECT_TRUE(failed);
        EXPECT_EQ(modeOf(path.c_str()), 0u);
        EXPECT_EQ(modeOf("m"), 0u);
        std::filesystem::remove_all("m");
        std::filesystem::remove_all("a/new");
      }
    }
  }
}

// A ".." always names a directory that exists, so when the walk cannot
// open it, the reason is reported as it is: the ".." is not taken for a
// missing part, to be made, whether creation has begun or not.
TEST_F(EnsureTest, DotDotThatCannotBeOpenedIsReported) {
  ASSERT_EQ(::mkdir("a", 0755), 0);
  struct {
    int err;
    const char* text;
  } cases[] = {
      {EIO, "input/output error"},
      {EMFILE, "too many open files"},
  };
  for (auto calls : kDescriptorCalls) {
    for (const auto& c : cases) {
      for (const std::string path : {"a/..", "new/.."}) {
        SCOPED_TRACE(::testing::Message() << path << ", " << c.text << ", "
                                          << ::testing::PrintToString(calls));
        TestWalkSys sys(calls);
        sys.openFails = [&](const char* name) {
          return std::string_view(name) == ".." ? c.err : 0;
        };
        EnsureHooks hooks;
        hooks.privileged = [] { return true; };
        hooks.sys = &sys;
        EXPECT_EQ(
            EnsureDirWritable(path, "", accounts(), hooks).text(),
            "can't create dir " + path + ": mkdir " + path + ": " + c.text);
        std::filesystem::remove_all("new");
      }
    }
  }
}

// The descriptor walk serves a run with root's powers, and only such a run:
// the plain calls take none of its steps.
TEST_F(EnsureTest, OnlyAPrivilegedRunWalks) {
  struct {
    std::function<bool()> privileged;
    bool walks;
  } cases[] = {
      {nullptr, RunsWithRootPowers()},
      {[] { return false; }, false},
      {[] { return true; }, true},
  };
  for (const auto& c : cases) {
    bool walked = false;
    EnsureHooks hooks;
    hooks.privileged = c.privileged;
    hooks.walk = [&](std::string_view, std::string_view) { walked = true; };
    EXPECT_FALSE(EnsureDirWritable("a/b", "", {}, hooks));
    EXPECT_TRUE(S_ISDIR(modeOf("a/b")));
    EXPECT_EQ(walked, c.walks) << (c.privileged ? "hook" : "no hook");
    std::filesystem::remove_all("a");
  }
}

TEST_F(EnsureTest, UnknownUserAfterCreation) {
  Error err = EnsureDirWritable("new/dir", "ghost", accounts());
  EXPECT_EQ(err.text(), "user ghost not found. user: unknown user ghost");
  EXPECT_TRUE(S_ISDIR(modeOf("new/dir")));
}

TEST_F(EnsureTest, EmptyUserNameLooksNothingUp) {
  bool asked = false;
  AccountSources a = accounts();
  a.file = dir_ + "/missing";
  a.uid = [&] {
    asked = true;
    return ::getuid();
  };
  a.getenv = [&](const char*) -> const char* {
    asked = true;
    return nullptr;
  };
  a.system = [&](std::string_view) {
    asked = true;
    return SystemAccount();
  };
  EXPECT_FALSE(EnsureDirWritable("d", "", a));
  EXPECT_TRUE(S_ISDIR(modeOf("d")));
  EXPECT_FALSE(asked);
  // Nor does the walk, which would want the account for its trust.
  for (Way walk : kWays) {
    std::filesystem::remove_all("d");
    EXPECT_FALSE(EnsureDirWritable("d", "", a, way(walk))) << wayName(walk);
    EXPECT_TRUE(S_ISDIR(modeOf("d")));
    EXPECT_FALSE(asked) << wayName(walk);
  }
}

TEST_F(EnsureTest, HandOverChangesOnlyTheOwnerOfTheLastDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  for (Way walk : kWays) {
    SCOPED_TRACE(wayName(walk));
    handOver(way(walk));
    std::filesystem::remove_all("old");
    std::filesystem::remove_all("a");
    std::filesystem::remove_all("target");
    std::filesystem::remove("link");
  }
}

void EnsureTest::handOver(const EnsureHooks& hooks) {
  ASSERT_EQ(::mkdir("old", 0700), 0);
  ASSERT_EQ(::chmod("old", 0750), 0);
  ASSERT_EQ(::chown("old", 0, 4343), 0);
  writeFile("old/f", "contents");
  ASSERT_EQ(::mkdir("target", 0755), 0);
  ASSERT_EQ(::symlink("target", "link"), 0);

  EXPECT_FALSE(EnsureDirWritable("old", "builder", accounts(), hooks));
  struct stat st = statOf("old");
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0750);
  EXPECT_EQ(statOf("old/f").st_uid, 0u);
  EXPECT_EQ(std::filesystem::file_size("old/f"), 8u);

  EXPECT_FALSE(EnsureDirWritable("a/b/c", "builder", accounts(), hooks));
  EXPECT_EQ(statOf("a").st_uid, ::geteuid());
  EXPECT_EQ(statOf("a/b").st_uid, ::geteuid());
  EXPECT_EQ(statOf("a/b/c").st_uid, 4242u);

  EXPECT_FALSE(EnsureDirWritable("link", "builder", accounts(), hooks));
  EXPECT_EQ(statOf("target").st_uid, 4242u);
  struct stat lst;
  ASSERT_EQ(::lstat("link", &lst), 0);
  EXPECT_EQ(lst.st_uid, 0u);

  // "a/." is a, so "a/./.." is the directory that holds a.
  EXPECT_FALSE(EnsureDirWritable("a/./..", "builder", accounts(), hooks));
  EXPECT_EQ(statOf(".").st_uid, 4242u);
  EXPECT_EQ(statOf("a").st_uid, ::geteuid());
  ASSERT_EQ(::chown(".", ::geteuid(), static_cast<gid_t>(-1)), 0);
}

// Tens of thousands of missing elements must cost memory in proportion to
// the path, not to its square (which here would be 4 GB), and end in the
// system's answer for the first part that is too long.
TEST_F(EnsureTest, VeryDeepPathFailsCleanly) {
  std::string path;
  for (int i = 0; i < 65000; ++i) path += "a/";
  for (Way walk : kWays) {
    SCOPED_TRACE(wayName(walk));
    veryDeep(path, way(walk));
    std::filesystem::remove_all("a");
  }
}

void EnsureTest::veryDeep(const std::string& path, const EnsureHooks& hooks) {
  Error err = EnsureDirWritable(path, "", accounts(), hooks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.errnum(), ENAMETOOLONG);
  const std::string prefix = "can't create dir " + path + ": mkdir ";
  ASSERT_EQ(err.text().compare(0, prefix.size(), prefix), 0);
  std::string failed = err.text().substr(prefix.size());
  const std::string suffix = ": file name too long";
  ASSERT_GT(failed.size(), suffix.size());
  failed.resize(failed.size() - suffix.size());
  // The failing part is a leading part of the path, just past what the
  // system accepts; everything above it was created.
  EXPECT_EQ(path.compare(0, failed.size(), failed), 0);
  EXPECT_GE(failed.size(), size_t{PATH_MAX});
  EXPECT_TRUE(S_ISDIR(modeOf(failed.substr(0, failed.size() - 200).c_str())));
}

// A path whose last part ends exactly at the system's limit: every parent
// is made, and the last gets the system's answer, a ".." too, which the
// system does not resolve at that length either.
TEST_F(EnsureTest, LastPartAtTheLengthLimit) {
  for (const char* last : {"bb", ".."}) {
    std::string path;
    while (path.size() + 2 < size_t{PATH_MAX}) path += "a/";
    path += last;
    ASSERT_EQ(path.size(), size_t{PATH_MAX});
    for (Way walk : kWays) {
      SCOPED_TRACE(::testing::Message() << last << " " << wayName(walk));
      Error err = EnsureDirWritable(path, "", {}, way(walk));
      EXPECT_EQ(err.text(), "can't create dir " + path + ": mkdir " + path +
                                ": file name too long");
      EXPECT_TRUE(S_ISDIR(modeOf(path.substr(0, path.size() - 3).c_str())));
      std::filesystem::remove_all("a");
    }
  }
}

TEST(ParentPartTest, Examples) {
  struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"a/b//c/", "a/b/"}, {"a/b/", "a"},  {"a", ""},   {"data", ""},
      {"data/", ""},       {"/data", ""},  {"/", ""},   {"", ""},
      {"//x", "/"},        {"/a/b", "/a"}, {"x//", ""}, {"x/.", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParentPart(c.path), c.parent) << c.path;
  }
  // Only the view is read: a "/" cut from a longer text has no parent,
  // whatever stands before it.
  const std::string text = "/a//";
  EXPECT_EQ(ParentPart(std::string_view(text).substr(3)), "");
}

TEST(RefusedPartTest, Examples) {
  struct {
    size_t end;
    size_t nul;
    bool absolute;
    const char* name;
    int err;
  } cases[] = {
      {3, std::string_view::npos, false, "abc", 0},
      // A NUL inside the part, and one just past it, which is not the
      // part's.
      {3, 2, false, "abc", EINVAL},
      {3, 3, false, "abc", 0},
      // The NUL is refused before the length is.
      {PATH_MAX + 1, 5, false, "x", EINVAL},
      {PATH_MAX - 1, std::string_view::npos, false, "x", 0},
      {PATH_MAX, std::string_view::npos, false, "x", ENAMETOOLONG},
      // The empty relative path, and "/" itself.
      {0, std::string_view::npos, false, "", ENOENT},
      {1, std::string_view::npos, true, "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusedPart(c.end, c.nul, c.absolute, c.name), c.err)
        << c.end << " " << c.nul << " " << c.absolute << " " << c.name;
  }
}

}  // namespace
}  // namespace fshelper
