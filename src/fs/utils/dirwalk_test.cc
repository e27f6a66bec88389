#include "fs/utils/dirwalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/ensure.h"
#include "internal/temp_cwd_test.h"

namespace fshelper {
namespace {

constexpr uid_t kBuilder = 4242;  // the account that receives directories
constexpr uid_t kOther = 4343;

// A tree of directories and links that accounts own, in a fresh working
// directory.
class WalkTest : public TempCwdTest {
 protected:
  WalkTest() : TempCwdTest("dirwalk_test") {}

  static void mkdirOwned(const char* path, uid_t uid) {
    ASSERT_EQ(::mkdir(path, 0755), 0) << path;
    ASSERT_EQ(::lchown(path, uid, static_cast<gid_t>(-1)), 0) << path;
  }
  static void linkOwned(const char* target, const char* path, uid_t uid) {
    ASSERT_EQ(::symlink(target, path), 0) << path;
    ASSERT_EQ(::lchown(path, uid, static_cast<gid_t>(-1)), 0) << path;
  }
  static uid_t ownerOf(const char* path) {
    struct stat st;
    if (::lstat(path, &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
  }
  static bool exists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
  }

  AccountSources accounts() {
    std::ofstream(dir_ + "/passwd")
        << "builder:x:" << kBuilder << ":20::/h:/bin/sh\n";
    AccountSources a;
    a.file = dir_ + "/passwd";
    a.getenv = [](const char*) -> const char* { return nullptr; };
    a.system = nullptr;
    return a;
  }
  EnsureHooks asRoot(WalkHook hook = {}) const {
    EnsureHooks h;
    h.privileged = [] { return true; };
    h.walk = std::move(hook);
    h.handles = handles_;
    return h;
  }

  bool handles_ = true;
};

// Every walk runs twice: with Linux's handles on links, and the way macOS
// walks, looking at a link again after reading it.
std::string flowName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Handles" : "LookAgain";
}

class RootWalkTest : public WalkTest,
                     public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make links and directories that other "
                      "accounts own";
    }
    handles_ = GetParam();
    WalkTest::SetUp();
    // root/ stands for a directory such as /etc, secret for a file such as
    // /etc/shadow; home/ is the receiving account's own directory.
    mkdirOwned("root", 0);
    std::ofstream("secret") << "x";
    ASSERT_EQ(::chmod("secret", 0600), 0);
    mkdirOwned("home", kBuilder);
    mkdirOwned("home/own", kBuilder);
    mkdirOwned("theirs", kOther);
    linkOwned("own", "home/l-own", kBuilder);
    linkOwned("../root", "home/l-root", kBuilder);
    linkOwned("../secret", "home/l-secret", kBuilder);
    linkOwned("../theirs", "home/l-theirs", kBuilder);
    linkOwned("l-own", "home/chain", kBuilder);
    linkOwned("l-root", "home/chain-root", kBuilder);
    linkOwned("../rl", "home/l-rl", kBuilder);
    linkOwned("root", "rl", 0);
    linkOwned("home/l-root", "rl-via-user", 0);
    linkOwned("home/own", "rl-own", 0);
    // The account's own directory inside root's, reached through root's
    // link to the account's link.
    mkdirOwned("root2", 0);
    mkdirOwned("root2/theirs", kBuilder);
    linkOwned("../root2/theirs", "home/l-far", kBuilder);
    linkOwned("home/l-far", "rl-far", 0);
    linkOwned("loop", "home/loop", kBuilder);
  }

  // Nothing outside the receiving account's own directories changed hands
  // or gained an entry.
  void expectRootTreeUntouched() {
    EXPECT_EQ(ownerOf("root"), 0u);
    EXPECT_EQ(ownerOf("secret"), 0u);
    EXPECT_EQ(ownerOf("theirs"), kOther);
    EXPECT_TRUE(std::filesystem::is_empty("root"));
    EXPECT_TRUE(std::filesystem::is_empty("theirs"));
    EXPECT_EQ(ownerOf("root2"), 0u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("root2"),
                            std::filesystem::directory_iterator()),
              1);
  }
};

TEST_P(RootWalkTest, LinkRule) {
  struct {
    const char* path;
    const char* error;       // empty for success
    const char* handedOver;  // the directory that builder owns afterwards
  } cases[] = {
      // Followed: root's own links, and the account's links to what it owns.
      {"rl-own", "", "home/own"},
      {"rl-own/new", "", "home/own/new"},
      {"home/l-own", "", "home/own"},
      {"home/l-own/new/", "", "home/own/new"},
      {"home/chain/new", "", "home/own/new"},
      {"home/l-own/../own/x", "", "home/own/x"},
      // Root's link, followed by a trailing "/" once creation has begun.
      {"x/../rl-own/", "", "home/own"},
      // A ".." out of the account's link stays in what the account owns.
      {"home/l-own/../l-own/y", "", "home/own/y"},
      // Below the link's target, ".." goes back where the path came from.
      {"home/l-own/app/data/../cache", "", "home/own/app/cache"},
      {"rl-far/sub/../x", "", "root2/theirs/x"},
      // Refused at the hand-over: everything exists.
      {"home/l-root", "chown home/l-root: permission denied", nullptr},
      {"home/l-root/", "chown home/l-root/: permission denied", nullptr},
      {"home/l-root/.", "chown home/l-root/.: permission denied", nullptr},
      {"home/l-theirs", "chown home/l-theirs: permission denied", nullptr},
      {"home/chain-root", "chown home/chain-root: permission denied", nullptr},
      // A user's link to root's link to root's directory leads to root's.
      {"home/l-rl", "chown home/l-rl: permission denied", nullptr},
      {"home/l-root/..", "chown home/l-root/..: permission denied", nullptr},
      {"x/../home/l-root/", "chown x/../home/l-root/: permission denied",
       nullptr},
      // Refused during creation: nothing is made beyond the link.
      {"home/l-root/new",
       "can't create dir home/l-root/new: mkdir home/l-root: permission "
       "denied",
       nullptr},
      {"home/l-root/a/b",
       "can't create dir home/l-root/a/b: mkdir home/l-root: permission "
       "denied",
       nullptr},
      {"home/l-root/../new",
       "can't create dir home/l-root/../new: mkdir home/l-root: permission "
       "denied",
       nullptr},
      {"home/chain-root/new",
       "can't create dir home/chain-root/new: mkdir home/chain-root: "
       "permission denied",
       nullptr},
      // The account's own link, then a ".." onto root's directory.
      {"home/l-own/../../new",
       "can't create dir home/l-own/../../new: mkdir home/l-own/../..: "
       "permission denied",
       nullptr},
      // Root's link to the account's link: a ".." still may not leave the
      // account's directory.
      {"rl-far/../y",
       "can't create dir rl-far/../y: mkdir rl-far/..: permission denied",
       nullptr},
      {"rl-far/..", "chown rl-far/..: permission denied", nullptr},
      // Root's link whose text goes through a user's refused link.
      {"rl-via-user/new",
       "can't create dir rl-via-user/new: mkdir rl-via-user: permission "
       "denied",
       nullptr},
      // The account's link loop gives what a loop gives the plain calls.
      {"home/loop", "can't create dir home/loop: mkdir home/loop: file exists",
       nullptr},
      {"home/loop/x",
       "can't create dir home/loop/x: mkdir home/loop: file exists", nullptr},
      // A file is never handed over, behind a link or not.
      {"home/l-secret",
       "can't create dir home/l-secret: mkdir home/l-secret: not a "
       "directory",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = EnsureDirWritable(c.path, "builder", accounts(), asRoot());
    EXPECT_EQ(err.text(), c.error);
    if (c.handedOver != nullptr) {
      EXPECT_EQ(ownerOf(c.handedOver), kBuilder);
    }
    expectRootTreeUntouched();
  }
}

TEST_P(RootWalkTest, RefusedLinkIsHarmlessWithoutAnOwner) {
  // Nothing to make and nothing to hand over: success, as before.
  EXPECT_FALSE(EnsureDirWritable("home/l-root", "", accounts(), asRoot()));
  EXPECT_EQ(
      EnsureDirWritable("home/l-root/new", "", accounts(), asRoot()).text(),
      "can't create dir home/l-root/new: mkdir home/l-root: permission "
      "denied");
  expectRootTreeUntouched();
}

TEST_P(RootWalkTest, UnknownUserComesBeforeTheRefusal) {
  EXPECT_EQ(
      EnsureDirWritable("home/l-root", "ghost", accounts(), asRoot()).text(),
      "user ghost not found. user: unknown user ghost");
}

// The receiving account acts at one exact point of the walk: the hook runs
// just before the named call. Each swap must leave root's tree alone, and a
// hand-over that still succeeds lands on the directory this run made.
TEST_P(RootWalkTest, SwapsDuringTheRunNeverRedirect) {
  struct {
    const char* step;    // the step before which the tree changes...
    const char* name;    // ...when given this name
    const char* moved;   // renamed away...
    const char* target;  // ...and replaced by the account's link to this
    const char* error;   // empty for success
    const char* handedOver;
  } cases[] = {
      // The new directory, swapped before the hand-over.
      {"chown", "", "home/p/new", "../../root", "", "home/p/new.moved"},
      {"chown", "", "home/p/new", "../../secret", "", "home/p/new.moved"},
      // Its parent, moved away and replaced before the hand-over.
      {"chown", "", "home/p", "../root", "", "home/p.moved/new"},
      // The new directory, swapped between its mkdir and its opening.
      {"open", "new", "home/p/new", "../../root",
       "can't create dir home/p/new: mkdir home/p/new: not a directory",
       nullptr},
      // The parent, moved before the last directory is made in it.
      {"mkdir", "new", "home/p", "../root", "", "home/p.moved/new"},
      // The parent, replaced before it is looked at: now a refused link.
      {"look", "p", "home/p", "../root",
       "can't create dir home/p/new: mkdir home/p: permission denied", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.step << " " << c.moved << " -> " << c.target);
    std::filesystem::remove_all("home/p");
    std::filesystem::remove_all("home/p.moved");
    mkdirOwned("home/p", kBuilder);
    bool swapped = false;
    auto hook = [&](std::string_view step, std::string_view name) {
      if (swapped || step != c.step || name != c.name) return;
      swapped = true;
      std::string moved = c.moved;
      moved += ".moved";
      ASSERT_EQ(std::rename(c.moved, moved.c_str()), 0) << c.moved;
      linkOwned(c.target, c.moved, kBuilder);
    };
    Error err =
        EnsureDirWritable("home/p/new", "builder", accounts(), asRoot(hook));
    EXPECT_TRUE(swapped);
    EXPECT_EQ(err.text(), c.error);
    if (c.handedOver != nullptr) {
      EXPECT_EQ(ownerOf(c.handedOver), kBuilder);
    }
    expectRootTreeUntouched();
    std::filesystem::remove(c.moved);
  }
}

// Root's own link, exchanged for the account's link to root's directory
// between the look at its owner and the reading of its text: the owner and
// the text judged must be one link's.
TEST_P(RootWalkTest, LinkExchangedWhileRead) {
  mkdirOwned("usr", 0);
  linkOwned("../usr", "home/shared", 0);
  bool swapped = false;
  auto hook = [&](std::string_view step, std::string_view name) {
    if (swapped || step != "readlink" || name != "shared") return;
    swapped = true;
    ASSERT_EQ(std::rename("home/shared", "home/shared.old"), 0);
    linkOwned("../root", "home/shared", kBuilder);
  };
  Error err =
      EnsureDirWritable("home/shared/new", "builder", accounts(), asRoot(hook));
  EXPECT_TRUE(swapped);
  if (handles_) {
    // The handle still holds root's link, whose text leads to usr.
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ownerOf("usr/new"), kBuilder);
  } else {
    EXPECT_EQ(err.text(),
              "can't create dir home/shared/new: mkdir home/shared: file "
              "exists");
  }
  expectRootTreeUntouched();
}

// Another process making the same tree at the same time may already have
// made a directory inside the new one: it is still this run's.
TEST_P(RootWalkTest, ConcurrentCreatorIsNoFailure) {
  bool made = false;
  auto hook = [&](std::string_view step, std::string_view name) {
    if (made || step != "open" || name != "new") return;
    made = true;
    ASSERT_EQ(::mkdir("home/new/child", 0755), 0);
  };
  Error err =
      EnsureDirWritable("home/new", "builder", accounts(), asRoot(hook));
  EXPECT_TRUE(made);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("home/new"), kBuilder);
}

// A ".." returns to the directory that the walk came from. When the
// account moves a directory of the path elsewhere meanwhile, its ".." no
// longer leads where the path said, and nothing is made beyond it.
TEST_P(RootWalkTest, DotDotAfterAMove) {
  mkdirOwned("home/a", kBuilder);
  mkdirOwned("home/a/b", kBuilder);
  mkdirOwned("tmp", 0);
  ASSERT_EQ(::chmod("tmp", 01777), 0);
  EXPECT_FALSE(
      EnsureDirWritable("home/a/b/../../x", "builder", accounts(), asRoot()));
  EXPECT_EQ(ownerOf("home/x"), kBuilder);

  int looks = 0;
  auto hook = [&](std::string_view step, std::string_view name) {
    // The second look at b is the check before its "..".
    if (step != "look" || name != "b" || ++looks != 2) return;
    ASSERT_EQ(std::rename("home/a/b", "tmp/b"), 0);
  };
  Error err = EnsureDirWritable("home/a/b/../../y", "builder", accounts(),
                                asRoot(hook));
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(err.text(),
            "can't create dir home/a/b/../../y: mkdir home/a/b/..: permission "
            "denied");
  EXPECT_FALSE(exists("y"));
  EXPECT_FALSE(exists("home/y"));
  EXPECT_EQ(ownerOf("tmp"), 0u);
  expectRootTreeUntouched();
}

class PathWalkerTest : public WalkTest,
                       public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    handles_ = GetParam();
    WalkTest::SetUp();
  }
};

// 40 links on one walk are followed, the 41st is refused, as the kernel
// counts them for one path.
TEST_P(PathWalkerTest, FortyLinksAtMost) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  // l40 -> l39 -> ... -> l0 -> d
  char from[8] = "d", to[8];
  for (int i = 0; i <= 40; ++i) {
    std::snprintf(to, sizeof to, "l%d", i);
    ASSERT_EQ(::symlink(from, to), 0);
    std::memcpy(from, to, sizeof to);
  }
  for (const char* name : {"l39", "l40"}) {
    PathWalker walk({}, handles_);
    Entry start = walk.openStart(false);
    ASSERT_TRUE(start.isDir());
    Entry e = walk.lookup(start.fd.get(), name, true);
    if (std::string_view(name) == "l39") {
      EXPECT_TRUE(e.isDir()) << e.err;
    } else {
      EXPECT_EQ(e.err, ELOOP);
    }
  }
  // A link loop ends the same way.
  ASSERT_EQ(::symlink("loop", "loop"), 0);
  PathWalker walk({}, handles_);
  Entry start = walk.openStart(false);
  EXPECT_EQ(walk.lookup(start.fd.get(), "loop", true).err, ELOOP);
}

TEST_P(PathWalkerTest, LinkTexts) {
  ASSERT_EQ(::mkdir("d", 0755), 0);
  ASSERT_EQ(::mkdir("d/e", 0755), 0);
  std::ofstream("f") << "x";
  struct {
    const char* text;
    int err;
    bool dir;
  } cases[] = {
      {"d", 0, true},          {"d/", 0, true},
      {"./d//e/", 0, true},    {"d/e/..", 0, true},
      {"f", 0, false},         {"f/", ENOTDIR, false},
      {"f/x", ENOTDIR, false}, {"missing", ENOENT, false},
      {"/", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove("l");
    ASSERT_EQ(::symlink(c.text, "l"), 0);
    PathWalker walk({}, handles_);
    Entry start = walk.openStart(false);
    Entry e = walk.lookup(start.fd.get(), "l", true);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(e.isDir(), c.dir);
    // Everything here is the test's own but "/", which is root's: only
    // root's link to it may be followed.
    EXPECT_EQ(walk.crossedUnsafeLink(),
              std::string_view(c.text) == "/" && ::geteuid() != 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, RootWalkTest, ::testing::Bool(), flowName);
INSTANTIATE_TEST_SUITE_P(Flows, PathWalkerTest, ::testing::Bool(), flowName);

}  // namespace
}  // namespace fshelper
