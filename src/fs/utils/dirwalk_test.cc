#include "fs/utils/dirwalk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fs/ensure.h"
#include "fs/utils/dirwalk_fake_test.h"
#include "internal/temp_cwd_test.h"

namespace fshelper {
namespace {

constexpr uid_t kBuilder = 4242;  // the account that receives directories
constexpr uid_t kOther = 4343;

using Calls = TestWalkSys::Calls;

// Every walk runs twice: with this platform's calls, and with calls that
// behave as macOS's do (no handles on links, a second look at each link,
// at most 32 links).
std::string flowName(const ::testing::TestParamInfo<Calls>& info) {
  return info.param == Calls::kDarwin ? "DarwinCalls" : "PlatformCalls";
}

// A tree of directories and links that accounts own, in a fresh working
// directory.
class WalkTest : public TempCwdTest,
                 public ::testing::WithParamInterface<Calls> {
 protected:
  WalkTest() : TempCwdTest("dirwalk_test"), sys_(GetParam()) {
    // Off, as on this machine, unless a test says otherwise: the tables
    // here are about the walk's own rule.
    sys_.protectedLinks = false;
  }

  static void mkdirOwned(const char* path, uid_t uid, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path, 0700), 0) << path;
    ASSERT_EQ(::lchown(path, uid, static_cast<gid_t>(-1)), 0) << path;
    ASSERT_EQ(::chmod(path, mode), 0) << path;
  }
  static void linkOwned(const char* target, const char* path, uid_t uid) {
    ASSERT_EQ(::symlink(target, path), 0) << path;
    ASSERT_EQ(::lchown(path, uid, static_cast<gid_t>(-1)), 0) << path;
  }
  // A hook that does `act` the first time the walk comes to `step` at
  // `name`, and records in *done that it did.
  static WalkHook onceAt(std::string step, std::string name, bool* done,
                         std::function<void()> act) {
    return [=](std::string_view s, std::string_view n) {
      if (*done || s != step || n != name) return;
      *done = true;
      act();
    };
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
  static size_t entries(const char* path) {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(path),
                      std::filesystem::directory_iterator()));
  }

  AccountSources accounts() {
    std::ofstream(dir_ + "/passwd")
        << "builder:x:" << kBuilder << ":20::/h:/bin/sh\n"
        << "other:x:" << kOther << ":20::/h:/bin/sh\n";
    AccountSources a;
    a.file = dir_ + "/passwd";
    a.getenv = [](const char*) -> const char* { return nullptr; };
    a.system = nullptr;
    return a;
  }
  EnsureHooks asRoot(WalkHook hook = {}) {
    EnsureHooks h;
    h.privileged = [] { return true; };
    h.walk = std::move(hook);
    h.sys = &sys_;
    return h;
  }
  Error ensure(const std::string& path, const char* user = "builder",
               WalkHook hook = {}) {
    return EnsureDirWritable(path, user, accounts(), asRoot(std::move(hook)));
  }

  TestWalkSys sys_;
};

class RootWalkTest : public WalkTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to make links and directories that other "
                      "accounts own";
    }
    WalkTest::SetUp();
    // The working directory is root's and only root's, as "/" is, so the
    // walk's trust starts as root's there.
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
    // The account's link in its own directory, reached through its link,
    // whose text climbs out of its directories and into its own again.
    linkOwned("../../root2/theirs", "home/own/l-up", kBuilder);

    // Links placed where their owner did not put them. Root's link to its
    // directory, hard-linked into the account's home (as an account can do
    // itself where hard links are not protected, and always on macOS), and
    // into a sticky, world-writable directory such as /tmp.
    linkOwned((dir_ + "/root").c_str(), "rl-abs", 0);
    ASSERT_EQ(::link("rl-abs", "home/hl"), 0);
    mkdirOwned("pub", 0, 01777);
    ASSERT_EQ(::link("rl-abs", "pub/hl"), 0);
    // A third account's link to its own directory, in the account's home.
    linkOwned("../theirs", "home/ol", kOther);
    // The account's own link to its own directory, in the sticky directory
    // and in a directory that a group may write to.
    linkOwned("../home/own", "pub/bl", kBuilder);
    mkdirOwned("team", 0, 0775);
    linkOwned("../home/own", "team/bl", kBuilder);
    linkOwned("../root", "team/rl", 0);
    // A root-owned directory with root's link inside, in the account's
    // home; the account may rename either at will.
    mkdirOwned("home/rootdir", 0);
    linkOwned("../../root", "home/rootdir/rl", 0);
    linkOwned("rootdir", "home/l-rootdir", kBuilder);
    // The account's own 0775 directory holding its own link, as systems
    // with a private group per user make them.
    mkdirOwned("home/shared", kBuilder, 0775);
    linkOwned("../own", "home/shared/l", kBuilder);
  }

  // Nothing outside the receiving account's own directories changed hands
  // or gained an entry.
  void expectRootTreeUntouched() {
    EXPECT_EQ(ownerOf("root"), 0u);
    EXPECT_EQ(ownerOf("secret"), 0u);
    EXPECT_EQ(ownerOf("theirs"), kOther);
    EXPECT_EQ(ownerOf("pub"), 0u);
    EXPECT_EQ(ownerOf("team"), 0u);
    EXPECT_EQ(ownerOf("home/rootdir"), 0u);
    EXPECT_EQ(entries("root"), 0u);
    EXPECT_EQ(entries("theirs"), 0u);
    EXPECT_EQ(entries("pub"), 2u);
    EXPECT_EQ(entries("team"), 2u);
    EXPECT_EQ(entries("home/rootdir"), 1u);
    EXPECT_EQ(ownerOf("root2"), 0u);
    EXPECT_EQ(entries("root2"), 1u);
  }

  // The path of the descriptor that this process holds on `path`, through
  // /proc: a root-owned link of the kernel's.
  std::string procFdOf(const char* path) {
    int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    fds_.push_back(fd);
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    WalkTest::TearDown();
  }

  std::vector<int> fds_;
};

TEST_P(RootWalkTest, LinkRule) {
  const std::string procRoot = procFdOf("root");
  linkOwned(procRoot.c_str(), "home/pfd", kBuilder);
  const std::string selfCwd = "/proc/self/cwd";
  struct {
    std::string path;
    std::string error;       // empty for success
    const char* handedOver;  // the directory that builder owns afterwards
  } cases[] = {
      // Followed: root's own links where only root can change them, and
      // the account's links to what it owns, in its own directories.
      {"rl-own", "", "home/own"},
      {"rl-own/new", "", "home/own/new"},
      {"home/l-own", "", "home/own"},
      {"home/l-own/new/", "", "home/own/new"},
      {"home/chain/new", "", "home/own/new"},
      {"home/l-own/../own/x", "", "home/own/x"},
      // Its own 0775 directory is still the account's.
      {"home/shared/l", "", "home/own"},
      {"home/shared/l/new", "", "home/own/new"},
      // Root's link, followed by a trailing "/" once creation has begun.
      {"x/../rl-own/", "", "home/own"},
      // A ".." out of the account's link stays in what the account owns.
      {"home/l-own/../l-own/y", "", "home/own/y"},
      // Below the link's target, ".." goes back where the path came from.
      {"home/l-own/app/data/../cache", "", "home/own/app/cache"},
      {"rl-far/sub/../x", "", "root2/theirs/x"},
      // A ".." is judged by the last link that chose the way: here the
      // account's second link, whose own text may climb where it likes
      // as long as it ends in the account's directory.
      {"home/l-own/l-up/new", "", "root2/theirs/new"},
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

      // Root's own link in the account's home, where the account put it:
      // its owner says nothing of who chose it.
      {"home/hl", "chown home/hl: permission denied", nullptr},
      {"home/hl/planted",
       "can't create dir home/hl/planted: mkdir home/hl: permission denied",
       nullptr},
      {"home/hl/..", "chown home/hl/..: permission denied", nullptr},
      {"home/hl/../new",
       "can't create dir home/hl/../new: mkdir home/hl: permission denied",
       nullptr},
      // A third account's link to its own directory, in the account's home.
      {"home/ol", "chown home/ol: permission denied", nullptr},
      {"home/ol/new",
       "can't create dir home/ol/new: mkdir home/ol: permission denied",
       nullptr},
      {"home/ol/..", "chown home/ol/..: permission denied", nullptr},
      // Any link in a directory that anyone may write to, root's included,
      // even the account's own link to its own directory.
      {"pub/hl", "chown pub/hl: permission denied", nullptr},
      {"pub/hl/planted",
       "can't create dir pub/hl/planted: mkdir pub/hl: permission denied",
       nullptr},
      {"pub/hl/..", "chown pub/hl/..: permission denied", nullptr},
      {"pub/bl", "chown pub/bl: permission denied", nullptr},
      {"pub/bl/fresh",
       "can't create dir pub/bl/fresh: mkdir pub/bl: permission denied",
       nullptr},
      {"pub/bl/../new",
       "can't create dir pub/bl/../new: mkdir pub/bl: permission denied",
       nullptr},
      // The same in a directory that a group may write to.
      {"team/bl", "chown team/bl: permission denied", nullptr},
      {"team/bl/fresh",
       "can't create dir team/bl/fresh: mkdir team/bl: permission denied",
       nullptr},
      {"team/bl/..", "chown team/bl/..: permission denied", nullptr},
      {"team/rl", "chown team/rl: permission denied", nullptr},
      {"team/rl/new",
       "can't create dir team/rl/new: mkdir team/rl: permission denied",
       nullptr},
      // A root-owned directory in the account's home is only as trusted as
      // the home: root's link in it is refused, by name and through the
      // account's link.
      {"home/rootdir/rl", "chown home/rootdir/rl: permission denied", nullptr},
      {"home/rootdir/rl/new",
       "can't create dir home/rootdir/rl/new: mkdir home/rootdir/rl: "
       "permission denied",
       nullptr},
      {"home/l-rootdir/rl/new",
       "can't create dir home/l-rootdir/rl/new: mkdir home/l-rootdir: "
       "permission denied",
       nullptr},
      // The account's link to a root-owned /proc/PID/fd/N of root's
      // directory, and root's own path through /proc/self/cwd: no /proc
      // link but self and thread-self is followed.
      {"home/pfd", "chown home/pfd: permission denied", nullptr},
      {"home/pfd/new",
       "can't create dir home/pfd/new: mkdir home/pfd: permission denied",
       nullptr},
      {selfCwd + "/root", "chown " + selfCwd + "/root: permission denied",
       nullptr},
      {selfCwd + "/root/new",
       "can't create dir " + selfCwd + "/root/new: mkdir " + selfCwd +
           ": permission denied",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = ensure(c.path);
    EXPECT_EQ(err.text(), c.error);
    if (c.handedOver != nullptr) {
      EXPECT_EQ(ownerOf(c.handedOver), kBuilder);
    }
    expectRootTreeUntouched();
  }
}

TEST_P(RootWalkTest, RefusedLinkIsHarmlessWithoutAnOwner) {
  // Nothing to make and nothing to hand over: success, as before.
  EXPECT_FALSE(ensure("home/l-root", ""));
  EXPECT_FALSE(ensure("home/hl", ""));
  EXPECT_EQ(ensure("home/l-root/new", "").text(),
            "can't create dir home/l-root/new: mkdir home/l-root: permission "
            "denied");
  expectRootTreeUntouched();
}

TEST_P(RootWalkTest, UnknownUserComesBeforeTheRefusal) {
  EXPECT_EQ(ensure("home/l-root", "ghost").text(),
            "user ghost not found. user: unknown user ghost");
}

// The receiving account decides which of the account's links count as in
// its own directory: for another account, builder's 0775 directory is one
// anyone in its group may change.
TEST_P(RootWalkTest, ReceivingAccountVouchesOnlyForItsOwn) {
  EXPECT_EQ(ensure("home/shared/l", "other").text(),
            "chown home/shared/l: permission denied");
  EXPECT_EQ(ownerOf("home/own"), kBuilder);
  EXPECT_FALSE(ensure("home/shared/l", "builder"));
  // Without a receiving account, only the mode counts.
  EXPECT_EQ(ensure("home/shared/l/new", "").text(),
            "can't create dir home/shared/l/new: mkdir home/shared/l: "
            "permission denied");
}

// A relative path starts with the trust of the working directory: where
// anyone may write, nothing is trusted; where only root may, root's links
// are.
TEST_P(RootWalkTest, RelativePathStartsAtTheWorkingDirectorysPlacer) {
  ASSERT_EQ(::chdir("pub"), 0);
  Error err = ensure("hl");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_EQ(err.text(), "chown hl: permission denied");
  ASSERT_EQ(::chdir("root2"), 0);
  linkOwned("theirs", "rl", 0);
  err = ensure("rl", "other");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("root2/theirs"), kOther);
  ASSERT_EQ(::lchown("root2/theirs", kBuilder, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::unlink("root2/rl"), 0);
  expectRootTreeUntouched();
}

// A ".." in the text of root's own link, after the account's link in that
// text, must stay in the account's directories as it must in the path: the
// account chose where its link leads, and so where the ".." climbs from,
// and the trail there is the one its link's text made.
TEST_P(RootWalkTest, DotDotInALinksTextAfterAnAccountsLink) {
  // Root's link means the account's home/docs, by way of its project.
  mkdirOwned("home/project", kBuilder);
  mkdirOwned("home/docs", kBuilder);
  linkOwned("home/project/../docs", "rl-docs", 0);
  EXPECT_FALSE(ensure("rl-docs/x"));
  EXPECT_EQ(ownerOf("home/docs/x"), kBuilder);

  // The account turns its project into a link to its own directory inside
  // a directory of root's, next to root's own "docs".
  mkdirOwned("root3", 0);
  mkdirOwned("root3/granted", kBuilder);
  mkdirOwned("root3/docs", 0);
  std::filesystem::remove_all("home/project");
  linkOwned((dir_ + "/root3/granted").c_str(), "home/project", kBuilder);
  EXPECT_EQ(ensure("rl-docs/y").text(),
            "can't create dir rl-docs/y: mkdir rl-docs: permission denied");
  EXPECT_EQ(ensure("rl-docs/").text(), "chown rl-docs/: permission denied");
  // Or into its own home's parent, by a link to its home itself.
  std::filesystem::remove("home/project");
  linkOwned(".", "home/project", kBuilder);
  mkdirOwned("docs", 0);
  EXPECT_EQ(ensure("rl-docs/z").text(),
            "can't create dir rl-docs/z: mkdir rl-docs: permission denied");
  for (const char* d : {"root3/docs", "docs"}) {
    EXPECT_EQ(ownerOf(d), 0u) << d;
    EXPECT_EQ(entries(d), 0u) << d;
  }
  expectRootTreeUntouched();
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
    Error err = ensure("home/p/new", "builder", hook);
    EXPECT_TRUE(swapped);
    EXPECT_EQ(err.text(), c.error);
    if (c.handedOver != nullptr) {
      EXPECT_EQ(ownerOf(c.handedOver), kBuilder);
    }
    expectRootTreeUntouched();
    std::filesystem::remove(c.moved);
  }
}

// Between its look and this run's mkdir, the account puts its own link to
// its own directory at the name: mkdir fails, and the link is not followed
// then, as lstat would not follow it.
TEST_P(RootWalkTest, LinkAppearingBeforeMkdirIsNotFollowed) {
  bool planted = false;
  auto hook = onceAt("mkdir", "new", &planted,
                     [&] { linkOwned("own", "home/new", kBuilder); });
  EXPECT_EQ(ensure("home/new", "other", hook).text(),
            "can't create dir home/new: mkdir home/new: file exists");
  EXPECT_TRUE(planted);
  EXPECT_EQ(ownerOf("home/own"), kBuilder);
}

// A link that leads nowhere chose no way: when the account removes it just
// before this run makes a directory at its name, the account's link before
// it still judges the ".." that follows.
TEST_P(RootWalkTest, DanglingLinkGoneBeforeMkdirKeepsTheDotDotRule) {
  linkOwned("nowhere", "home/own/dl", kBuilder);
  bool removed = false;
  auto hook = onceAt("mkdir", "dl", &removed,
                     [&] { ASSERT_EQ(::unlink("home/own/dl"), 0); });
  EXPECT_EQ(ensure("home/l-own/dl/../../../x", "builder", hook).text(),
            "can't create dir home/l-own/dl/../../../x: mkdir "
            "home/l-own/dl/../../..: permission denied");
  EXPECT_TRUE(removed);
  EXPECT_FALSE(exists("x"));
  expectRootTreeUntouched();
}

// A link that the walk looks through but does not go into chose no way
// either: here the account's link to its own file, before a trailing "/",
// which the account removes before the directory is made at its name. The
// account's link to its directory inside root's still judges the ".."
// that climbs out of it.
TEST_P(RootWalkTest, LinkNotEnteredKeepsTheDotDotRule) {
  mkdirOwned("root3", 0);
  mkdirOwned("root3/granted", kBuilder);
  linkOwned("../root3/granted", "home/l-granted", kBuilder);
  std::ofstream("f") << "x";
  ASSERT_EQ(::lchown("f", kBuilder, static_cast<gid_t>(-1)), 0);
  linkOwned("../../f", "root3/granted/ft", kBuilder);
  bool removed = false;
  auto hook = onceAt("mkdir", "ft", &removed,
                     [&] { ASSERT_EQ(::unlink("root3/granted/ft"), 0); });
  EXPECT_EQ(ensure("home/l-granted/ft//../../new", "builder", hook).text(),
            "can't create dir home/l-granted/ft//../../new: mkdir "
            "home/l-granted/ft//../..: permission denied");
  EXPECT_TRUE(removed);
  EXPECT_FALSE(exists("root3/new"));
  EXPECT_EQ(ownerOf("root3"), 0u);
  expectRootTreeUntouched();
}

// A directory that someone renamed over the one this run just made is not
// this run's to give away.
TEST_P(RootWalkTest, DirectoryRenamedOverTheNewOneIsRefused) {
  mkdirOwned("home/theirs2", kOther, 0700);
  std::ofstream("home/theirs2/private") << "x";
  bool renamed = false;
  auto hook = onceAt("open", "new", &renamed, [&] {
    ASSERT_EQ(std::rename("home/theirs2", "home/new"), 0);
  });
  EXPECT_EQ(ensure("home/new", "builder", hook).text(),
            "can't create dir home/new: mkdir home/new: permission denied");
  EXPECT_TRUE(renamed);
  EXPECT_EQ(ownerOf("home/new"), kOther);
  expectRootTreeUntouched();
}

// Another root process making the same tree at the same time is no
// failure, whether it made the directory first or made one inside it.
TEST_P(RootWalkTest, ConcurrentCreatorIsNoFailure) {
  bool made = false;
  auto inside = onceAt("open", "new", &made,
                       [&] { ASSERT_EQ(::mkdir("home/new/child", 0755), 0); });
  Error err = ensure("home/new", "builder", inside);
  EXPECT_TRUE(made);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("home/new"), kBuilder);

  made = false;
  auto first = onceAt("mkdir", "new2", &made,
                      [&] { ASSERT_EQ(::mkdir("home/new2", 0755), 0); });
  err = ensure("home/new2", "builder", first);
  EXPECT_TRUE(made);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("home/new2"), kBuilder);
}

// Some file systems give root's new directory an owner of their own: the
// account that root is mapped to on NFS, the one named at mount time on
// FAT. Where that account alone places what stands in the parent it could
// have put any directory there before the run, so the new one is used; the
// same goes for its own directory renamed over the new one. On a volume
// that ignores owners, any owner is used. Elsewhere the owner cannot be
// told from that of a directory renamed over the new one.
TEST_P(RootWalkTest, NewDirectoryOwnedByAnotherAccount) {
  struct Case {
    const char* path;
    bool ownersIgnored;
    const char* want;  // nullptr: made, and handed over
  } cases[] = {
      {"theirs/new/new2", false, nullptr},
      {"home/new", false, nullptr},
      {"pub/new", false,
       "can't create dir pub/new: mkdir pub/new: permission denied"},
      {"team/new", false,
       "can't create dir team/new: mkdir team/new: permission denied"},
      {"pub/new", true, nullptr},
  };
  const mode_t oldMask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) +
                 (c.ownersIgnored ? ", owners ignored" : ""));
    const std::string path = c.path;
    // The file system's part: each directory that the run makes shows, by
    // the time it is opened, as kOther's, or in home/ as the receiving
    // account's.
    auto fileSystem = [&](std::string_view step, std::string_view name) {
      if (step != "open" || name.rfind("new", 0) != 0) return;
      const std::string made = path.substr(0, path.find(name) + name.size());
      const std::string parent = made.substr(0, made.rfind('/'));
      const uid_t owner = parent == "home" ? kBuilder : kOther;
      ASSERT_EQ(::lchown(made.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
    if (c.ownersIgnored) {
      sys_.volumeOf = [](const struct stat&) {
        return Volume{.ignoresOwners = true};
      };
    }
    Error err = ensure(path, "builder", fileSystem);
    sys_.volumeOf = nullptr;
    if (c.want != nullptr) {
      EXPECT_EQ(err.text(), c.want);
      EXPECT_EQ(ownerOf(c.path), kOther);
    } else {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(ownerOf(c.path), kBuilder);
    }
    std::filesystem::remove_all(path.substr(0, path.find("new") + 3));
  }
  ::umask(oldMask);
  expectRootTreeUntouched();
}

// Root's own link, exchanged for the account's link to root's directory
// between the look at it and the reading of its text: the owner and the
// text judged must be one link's.
TEST_P(RootWalkTest, LinkExchangedWhileRead) {
  linkOwned("own", "home/mine", kBuilder);
  bool swapped = false;
  auto hook = onceAt("readlink", "mine", &swapped, [&] {
    ASSERT_EQ(std::rename("home/mine", "home/mine.old"), 0);
    linkOwned("../root", "home/mine", kBuilder);
  });
  Error err = ensure("home/mine/new", "builder", hook);
  EXPECT_TRUE(swapped);
  if (GetParam() == Calls::kPlatform) {
    // The handle still holds the first link, whose text leads to own.
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ownerOf("home/own/new"), kBuilder);
  } else {
    EXPECT_EQ(err.text(),
              "can't create dir home/mine/new: mkdir home/mine: file exists");
  }
  expectRootTreeUntouched();
}

// A ".." returns to the directory that the walk came from. When the
// account moves a directory of the path elsewhere meanwhile, its ".." no
// longer leads where the path said, and nothing is made beyond it, nor
// handed over; here it leads into a root-owned sticky directory.
TEST_P(RootWalkTest, DotDotAfterAMove) {
  mkdirOwned("home/a", kBuilder);
  mkdirOwned("home/a/b", kBuilder);
  mkdirOwned("tmp", 0, 01777);
  EXPECT_FALSE(ensure("home/a/b/../../x"));
  EXPECT_EQ(ownerOf("home/x"), kBuilder);

  int looks = 0;
  auto hook = [&](std::string_view step, std::string_view name) {
    if (step != "look" || name != ".." || ++looks != 1) return;
    ASSERT_EQ(std::rename("home/a/b", "tmp/b"), 0);
  };
  EXPECT_EQ(ensure("home/a/b/../../y", "builder", hook).text(),
            "can't create dir home/a/b/../../y: mkdir home/a/b/..: permission "
            "denied");
  EXPECT_EQ(looks, 2);
  EXPECT_FALSE(exists("y"));
  EXPECT_FALSE(exists("home/y"));

  // The same at the end of the path: the directory that ".." now leads to
  // is not handed over.
  ASSERT_EQ(std::rename("tmp/b", "home/a/b"), 0);
  looks = 0;
  EXPECT_EQ(ensure("home/a/b/..", "builder", hook).text(),
            "chown home/a/b/..: permission denied");
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(ownerOf("tmp"), 0u);
  EXPECT_EQ(ownerOf("home/a"), kBuilder);
  expectRootTreeUntouched();
}

// The kernel's own refusal (fs.protected_symlinks): another account's link
// in a root-owned sticky, world-writable directory is refused by the
// kernel, as the plain calls would find; in a root-owned sticky directory
// that only root may write to it is not. Both stand in the account's home.
TEST_P(RootWalkTest, KernelProtectedSymlinks) {
  mkdirOwned("home/open", 0, 01777);
  linkOwned("../own", "home/open/l", kBuilder);
  mkdirOwned("home/closed", 0, 01755);
  linkOwned("../own", "home/closed/l", kBuilder);
  sys_.protectedLinks = true;
  EXPECT_EQ(ensure("home/open/l").text(),
            "can't create dir home/open/l: mkdir home/open/l: file exists");
  EXPECT_FALSE(ensure("home/closed/l/new"));
  EXPECT_EQ(ownerOf("home/own/new"), kBuilder);
  // Without the kernel's refusal the walk's own rule still refuses it.
  sys_.protectedLinks = false;
  EXPECT_EQ(ensure("home/open/l").text(),
            "chown home/open/l: permission denied");
  expectRootTreeUntouched();
}

// Volumes whose owners say nothing, and access control lists that let
// others place entries, lower the trust as a writable mode does.
TEST_P(RootWalkTest, VolumesAndAccessListsLowerTheTrust) {
  mkdirOwned("vol", 0);
  mkdirOwned("vol/etc", 0);
  mkdirOwned("vol/target", 0);
  linkOwned("../target", "vol/etc/rl", 0);
  std::vector<ino_t> volume;
  for (const char* d : {"vol", "vol/etc", "vol/target"}) {
    struct stat st;
    ASSERT_EQ(::stat(d, &st), 0);
    volume.push_back(st.st_ino);
  }
  auto onVolume = [&](const struct stat& st) {
    return std::find(volume.begin(), volume.end(), st.st_ino) != volume.end();
  };
  // Root's link where only root could have put it is followed.
  EXPECT_FALSE(ensure("vol/etc/rl"));
  EXPECT_EQ(ownerOf("vol/target"), kBuilder);
  ASSERT_EQ(::lchown("vol/target", 0, static_cast<gid_t>(-1)), 0);

  const char* refused = "chown vol/etc/rl: permission denied";
  // A disk image that the account attached: "root-owned" is whatever the
  // image says.
  sys_.volumeOf = [&](const struct stat& st) {
    return onVolume(st) ? Volume{.mountedBy = kBuilder} : Volume();
  };
  EXPECT_EQ(ensure("vol/etc/rl").text(), refused);
  // A volume mounted with its owners ignored.
  sys_.volumeOf = [&](const struct stat& st) {
    return Volume{.ignoresOwners = onVolume(st)};
  };
  EXPECT_EQ(ensure("vol/etc/rl").text(), refused);
  sys_.volumeOf = nullptr;
  // An access list that lets another account add entries to vol/etc.
  sys_.aclOthers = [&](const struct stat& st) {
    return st.st_ino == volume[1];
  };
  EXPECT_EQ(ensure("vol/etc/rl").text(), refused);
  EXPECT_EQ(ownerOf("vol/target"), 0u);
  expectRootTreeUntouched();
}

// The macOS flow reads a link's text by name and looks at the link again:
// a link whose owner or mode changed in between is not followed, even
// where change times say nothing (HFS+ leaves them alone on a rename).
TEST_P(RootWalkTest, LinkChangedBetweenTheTwoLooks) {
  if (GetParam() != Calls::kDarwin) {
    GTEST_SKIP() << "only the macOS flow looks at a link twice";
  }
  sys_.changeTimesSayNothing = true;
  linkOwned("own", "home/mine", kBuilder);
  EXPECT_FALSE(ensure("home/mine/a"));

  bool changed = false;
  auto owner = onceAt("relook", "mine", &changed, [&] {
    ASSERT_EQ(::lchown("home/mine", kOther, static_cast<gid_t>(-1)), 0);
  });
  EXPECT_EQ(ensure("home/mine/b", "builder", owner).text(),
            "can't create dir home/mine/b: mkdir home/mine: file exists");
  EXPECT_TRUE(changed);
  ASSERT_EQ(::lchown("home/mine", kBuilder, static_cast<gid_t>(-1)), 0);

  // Linux cannot change a link's mode; the second look reports one.
  bool relook = false;
  sys_.onStatAt = [&](const char* name, struct stat* st) {
    if (relook && std::string_view(name) == "mine") st->st_mode ^= 0022;
  };
  auto mode = [&](std::string_view step, std::string_view name) {
    if (step == "relook" && name == "mine") relook = true;
  };
  EXPECT_EQ(ensure("home/mine/c", "builder", mode).text(),
            "can't create dir home/mine/c: mkdir home/mine: file exists");
  EXPECT_TRUE(relook);
  EXPECT_FALSE(exists("home/own/b"));
  EXPECT_FALSE(exists("home/own/c"));
  expectRootTreeUntouched();
}

class PathWalkerTest : public WalkTest {};

// As many links on one walk as the kernel follows for one path (40 on
// Linux, 32 on macOS), and not one more.
TEST_P(PathWalkerTest, AsManyLinksAsTheKernel) {
  const int most = sys_.maxLinks();
  EXPECT_EQ(most, GetParam() == Calls::kDarwin ? 32 : 40);
  ASSERT_EQ(::mkdir("d", 0755), 0);
  // l40 -> l39 -> ... -> l0 -> d
  char from[8] = "d", to[8];
  for (int i = 0; i <= 40; ++i) {
    std::snprintf(to, sizeof to, "l%d", i);
    ASSERT_EQ(::symlink(from, to), 0);
    std::memcpy(from, to, sizeof to);
  }
  for (int last : {most - 1, most}) {
    SCOPED_TRACE(last);
    PathWalker walk({}, std::nullopt, &sys_);
    Cursor start = walk.start(false);
    ASSERT_TRUE(start.dir.isDir());
    char name[8];
    std::snprintf(name, sizeof name, "l%d", last);
    Step s = walk.lookup(start, name, true);
    if (last < most) {
      EXPECT_TRUE(s.to.isDir()) << s.to.err;
    } else {
      EXPECT_EQ(s.to.err, ELOOP);
    }
  }
  // A link loop ends the same way.
  ASSERT_EQ(::symlink("loop", "loop"), 0);
  PathWalker walk({}, std::nullopt, &sys_);
  Cursor start = walk.start(false);
  EXPECT_EQ(walk.lookup(start, "loop", true).to.err, ELOOP);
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
      {"d", 0, true},
      {"d/", 0, true},
      {"./d//e/", 0, true},
      {"d/e/..", 0, true},
      {"d/./e/../..", 0, true},
      {"f", 0, false},
      {"f/", ENOTDIR, false},
      {"f/x", ENOTDIR, false},
      {"missing", ENOENT, false},
      {"/", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove("l");
    ASSERT_EQ(::symlink(c.text, "l"), 0);
    PathWalker walk({}, std::nullopt, &sys_);
    Cursor start = walk.start(false);
    Step s = walk.lookup(start, "l", true);
    EXPECT_EQ(s.to.err, c.err);
    EXPECT_EQ(s.to.isDir(), c.dir);
    // Everything here is the test's own but "/", which is root's: only
    // root's link to it may be followed.
    EXPECT_EQ(walk.crossedUnsafeLink(),
              std::string_view(c.text) == "/" && ::geteuid() != 0);
  }
}

// "." stays where it is, so a ".." after it leaves the directory that
// holds it, as the kernel resolves "x/./..".
TEST_P(PathWalkerTest, DotDotAfterDot) {
  ASSERT_EQ(::mkdir("x", 0755), 0);
  PathWalker walk({}, std::nullopt, &sys_);
  Cursor cur = walk.start(false);
  struct stat top = cur.dir.st;
  for (const char* name : {"x", ".", ".."}) {
    Step s = walk.lookup(cur, name, true);
    ASSERT_TRUE(s.to.isDir()) << name;
    PathWalker::advance(cur, std::move(s));
  }
  EXPECT_EQ(cur.dir.st.st_ino, top.st_ino);
  EXPECT_TRUE(cur.trail.empty());
  EXPECT_FALSE(walk.crossedUnsafeLink());
}

INSTANTIATE_TEST_SUITE_P(Flows, RootWalkTest,
                         ::testing::Values(Calls::kPlatform, Calls::kDarwin),
                         flowName);
INSTANTIATE_TEST_SUITE_P(Flows, PathWalkerTest,
                         ::testing::Values(Calls::kPlatform, Calls::kDarwin),
                         flowName);

TEST(TrustTest, Lower) {
  EXPECT_EQ(LowerTrust(0, 0), 0u);
  EXPECT_EQ(LowerTrust(0, kBuilder), kBuilder);
  EXPECT_EQ(LowerTrust(kBuilder, 0), kBuilder);
  EXPECT_EQ(LowerTrust(kBuilder, kBuilder), kBuilder);
  EXPECT_EQ(LowerTrust(kBuilder, kOther), kNoOne);
  EXPECT_EQ(LowerTrust(kNoOne, 0), kNoOne);
  EXPECT_EQ(LowerTrust(kBuilder, kNoOne), kNoOne);
}

TEST(TrustTest, Volumes) {
  EXPECT_EQ(VolumeTrust(false, 0), 0u);
  EXPECT_EQ(VolumeTrust(false, 501), 501u);
  EXPECT_EQ(VolumeTrust(true, 0), kNoOne);
  EXPECT_EQ(VolumeTrust(true, 501), kNoOne);
}

// macOS access control lists, as the binding reads them into rules.
TEST(TrustTest, AccessLists) {
  AclRule addByOther;
  addByOther.changesEntries = true;
  AclRule ownerAdds = addByOther;
  ownerAdds.ofOwner = true;
  AclRule inherited = addByOther;
  inherited.inheritOnly = true;
  AclRule denied = addByOther;
  denied.allow = false;
  AclRule readOnly;
  struct {
    std::vector<AclRule> rules;
    bool others;
  } cases[] = {
      {{}, false},          {{readOnly}, false},
      {{ownerAdds}, false}, {{inherited}, false},
      {{denied}, false},    {{readOnly, ownerAdds, addByOther}, true},
      {{addByOther}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(AclLetsOthersChange(cases[i].rules), cases[i].others) << i;
  }
}

}  // namespace
}  // namespace fshelper
