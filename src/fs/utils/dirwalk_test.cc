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
#include <iterator>
#include <string>
#include <utility>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#endif

#include "fs/ensure.h"
#include "fs/utils/dirwalk_fake_test.h"
#include "fs/utils/dirwalk_sys.h"
#include "fs/utils/fuse_fake_test.h"
#include "internal/temp_cwd_test.h"

namespace fshelper {
namespace {

constexpr uid_t kBuilder = 4242;  // the account that receives directories
constexpr uid_t kOther = 4343;
// builder's private group, and a group that every account shares, as
// macOS's staff.
constexpr gid_t kBuilderGroup = 4242;
constexpr gid_t kStaff = 20;

using Calls = TestWalkSys::Calls;

// Every walk runs three times: with this platform's calls, and with calls
// that behave as macOS's do (no handles on links, a second look at each
// link, at most 32 links), which refuse to open a link as a directory with
// ENOTDIR or, as a file system of its own may, with ELOOP.
std::string flowName(const ::testing::TestParamInfo<Calls>& info) {
  switch (info.param) {
    case Calls::kPlatform:
      return "PlatformCalls";
    case Calls::kDarwin:
      return "DarwinCalls";
    case Calls::kDarwinLinksLoop:
      return "DarwinCallsLinksLoop";
  }
  return "";
}
constexpr Calls kFlows[] = {Calls::kPlatform, Calls::kDarwin,
                            Calls::kDarwinLinksLoop};

// A tree of directories and links that accounts own, in a fresh working
// directory.
class WalkTest : public TempCwdTest,
                 public ::testing::WithParamInterface<Calls> {
 protected:
  WalkTest() : TempCwdTest("dirwalk_test", true), sys_(GetParam()) {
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
        << "builder:x:" << kBuilder << ":" << kBuilderGroup << "::/h:/bin/sh\n"
        << "other:x:" << kOther << ":" << kStaff << "::/h:/bin/sh\n";
    std::ofstream(dir_ + "/group") << "staff:*:" << kStaff << ":\n"
                                   << "builder:*:" << kBuilderGroup << ":\n";
    AccountSources a;
    a.file = dir_ + "/passwd";
    a.groupFile = dir_ + "/group";
    a.groupShadowFile = "";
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

  // Whether the calls behave as macOS's do.
  static bool darwinFlow() { return GetParam() != Calls::kPlatform; }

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
    // Links that an administrator put in the account's home: root's, to the
    // account's own directory elsewhere (as /home/bob/data ->
    // /srv/data/bob), to root's and to a third account's; and a third
    // account's link to the account's own directory.
    linkOwned("../root2/theirs", "home/rl-data", 0);
    linkOwned("../root", "home/rl-root", 0);
    linkOwned("../theirs", "home/rl-theirs", 0);
    linkOwned("own", "home/ol-own", kOther);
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
    ASSERT_EQ(::chown("home/shared", kBuilder, kBuilderGroup), 0);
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
  const bool darwin = darwinFlow();
  const std::string procRoot = procFdOf("root");
  linkOwned(procRoot.c_str(), "home/pfd", kBuilder);
  // The account's link in root's directory, reached by a ".." in the text
  // of its link in its home.
  linkOwned("home/own", "bl-own", kBuilder);
  linkOwned("../bl-own", "home/l-bl", kBuilder);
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
      // Whoever owns a link in the account's home, one that leads to the
      // account's own directory gains it nothing, and is followed.
      {"home/rl-data", "", "root2/theirs"},
      {"home/rl-data/new", "", "root2/theirs/new"},
      {"home/ol-own/new", "", "home/own/new"},
      // Its own 0775 directory, in its private group, is still the
      // account's where groups are listed whole; on macOS, whose groups
      // may have members that no list shows, it is not.
      {"home/shared/l", darwin ? "chown home/shared/l: permission denied" : "",
       darwin ? nullptr : "home/own"},
      {"home/shared/l/new",
       darwin ? "chown home/shared/l/new: permission denied" : "",
       darwin ? nullptr : "home/own/new"},
      {"home/shared/l/new2",
       darwin ? "can't create dir home/shared/l/new2: mkdir home/shared/l: "
                "permission denied"
              : "",
       darwin ? nullptr : "home/own/new2"},
      // Root's link, followed by a trailing "/" once creation has begun.
      {"x/../rl-own/", "", "home/own"},
      // "." keeps the trust held where it stands.
      {"./rl-own/new", "", "home/own/new"},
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
      // A ".." in the text of the account's link goes back along the
      // trail to root's directory, where the account's own link is not
      // followed, though it leads to the account's directory.
      {"home/l-bl/via-bl",
       "can't create dir home/l-bl/via-bl: mkdir home/l-bl: permission "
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
      // Links in the account's home that lead elsewhere than to its own,
      // an administrator's included.
      {"home/rl-root", "chown home/rl-root: permission denied", nullptr},
      {"home/rl-root/new",
       "can't create dir home/rl-root/new: mkdir home/rl-root: permission "
       "denied",
       nullptr},
      {"home/rl-theirs", "chown home/rl-theirs: permission denied", nullptr},
      // A ".." after root's link to the account's directory must stay in
      // the account's directories: the account could have put it there.
      {"home/rl-data/../y",
       "can't create dir home/rl-data/../y: mkdir home/rl-data/..: permission "
       "denied",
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

// The receiving account's group-writable directory is its own only where
// the group is its private group: for another account, builder's 0775
// directory is one that anyone in its group may change, and so is one whose
// group all accounts share, for builder too; other-write is never the
// account's own; and a directory that another owns, root included, is not
// the account's, whatever its group: root's 0775 directory in builder's
// private group is one that builder may change, and root's link in it is
// not followed.
TEST_P(RootWalkTest, ReceivingAccountVouchesOnlyForItsOwn) {
  EXPECT_EQ(ensure("home/shared/l", "other").text(),
            "chown home/shared/l: permission denied");
  EXPECT_EQ(ownerOf("home/own"), kBuilder);
  // On macOS no group is an account's alone.
  EXPECT_EQ(ensure("home/shared/l", "builder").text(),
            darwinFlow() ? "chown home/shared/l: permission denied" : "");
  // Without a receiving account, only the mode counts.
  EXPECT_EQ(ensure("home/shared/l/new", "").text(),
            "can't create dir home/shared/l/new: mkdir home/shared/l: "
            "permission denied");

  mkdirOwned("home/staff", kBuilder, 0775);
  ASSERT_EQ(::chown("home/staff", kBuilder, kStaff), 0);
  linkOwned("../own", "home/staff/l", kBuilder);
  mkdirOwned("home/open", kBuilder, 0777);
  ASSERT_EQ(::chown("home/open", kBuilder, kBuilderGroup), 0);
  linkOwned("../own", "home/open/l", kBuilder);
  mkdirOwned("rootgrp", 0, 0775);
  ASSERT_EQ(::chown("rootgrp", 0, kBuilderGroup), 0);
  linkOwned("../root", "rootgrp/l", 0);
  for (const char* dir : {"home/staff", "home/open", "rootgrp"}) {
    SCOPED_TRACE(dir);
    const std::string l = std::string(dir) + "/l";
    EXPECT_EQ(ensure(l, "builder").text(),
              "chown " + l + ": permission denied");
    EXPECT_EQ(
        ensure(l + "/new", "builder").text(),
        "can't create dir " + l + "/new: mkdir " + l + ": permission denied");
  }
  EXPECT_FALSE(exists("home/own/new"));

  // Root's own 0775 directory in root's group is not root's alone either,
  // when the directory is to be root's: root's group has members on some
  // systems, and the account files need not name them all.
  mkdirOwned("rootown", 0, 0775);
  ASSERT_EQ(::chown("rootown", 0, 0), 0);
  linkOwned("../root", "rootown/l", 0);
  std::ofstream(dir_ + "/passwd-root")
      << "root:x:0:0::/root:/bin/sh\n"
      << "builder:x:" << kBuilder << ":" << kBuilderGroup << "::/h:/bin/sh\n";
  std::ofstream(dir_ + "/group-root") << "root:*:0:\n"
                                      << "builder:*:" << kBuilderGroup << ":\n";
  AccountSources a = accounts();
  a.file = dir_ + "/passwd-root";
  a.groupFile = dir_ + "/group-root";
  EXPECT_EQ(EnsureDirWritable("rootown/l", "root", a, asRoot()).text(),
            "chown rootown/l: permission denied");
  EXPECT_EQ(EnsureDirWritable("rootown/l/new", "root", a, asRoot()).text(),
            "can't create dir rootown/l/new: mkdir rootown/l: permission "
            "denied");
  expectRootTreeUntouched();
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
  // What the open of a link as a directory answers (see TestWalkSys::Calls).
  const std::string linkOpened = GetParam() == Calls::kDarwinLinksLoop
                                     ? "too many levels of symbolic links"
                                     : "not a directory";
  struct {
    const char* step;    // the step before which the tree changes...
    const char* name;    // ...when given this name
    const char* moved;   // renamed away...
    const char* target;  // ...and replaced by the account's link to this
    std::string error;   // empty for success
    const char* handedOver;
  } cases[] = {
      // The new directory, swapped before the hand-over.
      {"chown", "", "home/p/new", "../../root", "", "home/p/new.moved"},
      {"chown", "", "home/p/new", "../../secret", "", "home/p/new.moved"},
      // Its parent, moved away and replaced before the hand-over.
      {"chown", "", "home/p", "../root", "", "home/p.moved/new"},
      // The new directory, swapped between its mkdir and its opening.
      {"open", "new", "home/p/new", "../../root",
       "can't create dir home/p/new: mkdir home/p/new: " + linkOpened, nullptr},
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

  // Nor when it puts its link to the account's own directory in the one
  // this run has just made, which is as much the account's as its parent:
  // the link is followed.
  made = false;
  auto linked = onceAt("mkdir", "data", &made,
                       [&] { linkOwned("../own", "home/new3/data", 0); });
  err = ensure("home/new3/data/", "builder", linked);
  EXPECT_TRUE(made);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("home/own"), kBuilder);
  expectRootTreeUntouched();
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

// Root's link into a world-writable directory of root's leaves the trust
// there to no one: root's second link in it, which anyone could have put
// there, is not followed, through the first link as by name.
TEST_P(RootWalkTest, RootsLinkIntoAWorldWritableDirectory) {
  mkdirOwned("open", 0, 0777);
  linkOwned("open", "rlo", 0);
  linkOwned("../root", "open/rl2", 0);
  for (const char* path : {"rlo/rl2/new", "open/rl2/new"}) {
    SCOPED_TRACE(path);
    const std::string part(path, std::string_view(path).rfind('/'));
    EXPECT_EQ(ensure(path).text(), std::string("can't create dir ") + path +
                                       ": mkdir " + part +
                                       ": permission denied");
  }
  EXPECT_EQ(ensure("rlo/rl2").text(), "chown rlo/rl2: permission denied");
  expectRootTreeUntouched();
}

// A directory is judged when a link in it is, as it is then, not as it was
// when the walk came into it: once another privileged run has handed root's
// directory to the account, or opened it to everyone, while this walk
// stands in it, the account may move root's link from its home to there,
// and that link is not followed. So too where that directory is the
// working directory that a relative path starts from.
TEST_P(RootWalkTest, DirectoryChangedWhileTheWalkStandsInIt) {
  struct Row {
    const char* change;
    std::function<void()> act;
  };
  const std::string app = dir_ + "/app";
  const Row rows[] = {
      {"handed to the account",
       [&] {
         ASSERT_EQ(::lchown(app.c_str(), kBuilder, static_cast<gid_t>(-1)), 0);
       }},
      {"opened to everyone", [&] { ASSERT_EQ(::chmod(app.c_str(), 0777), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.change);
    // From the directory that holds app, and from app itself.
    struct {
      const char* from;
      const char* path;
      const char* want;
    } runs[] = {
        {"", "app/cache/x",
         "can't create dir app/cache/x: mkdir app/cache: permission denied"},
        {"", "app/cache", "chown app/cache: permission denied"},
        {"app", "cache/x",
         "can't create dir cache/x: mkdir cache: permission denied"},
        {"app", "cache", "chown cache: permission denied"},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(std::string(run.from) + ": " + run.path);
      mkdirOwned("app", 0);
      linkOwned("../root", "home/adm", 0);
      bool moved = false;
      auto hook = onceAt("look", "cache", &moved, [&] {
        row.act();
        ASSERT_EQ(
            ::rename((dir_ + "/home/adm").c_str(), (app + "/cache").c_str()),
            0);
      });
      if (*run.from != '\0') {
        ASSERT_EQ(::chdir(run.from), 0);
      }
      const Error err = ensure(run.path, "builder", hook);
      ASSERT_EQ(::chdir(dir_.c_str()), 0);
      EXPECT_EQ(err.text(), run.want);
      EXPECT_TRUE(moved);
      expectRootTreeUntouched();
      std::filesystem::remove_all("app");
    }
  }
}

// The same for a directory that the walk goes into by name: once root's
// directory has been handed to the account, the account may swap the names
// of root's directories in it, and one that holds root's link takes the
// place of the one that the path names, or of the one that this run has
// just made. Nothing in it is trusted beyond the account's own.
TEST_P(RootWalkTest, DirectoryHandedOverBeforeItsEntryIsOpened) {
  struct Row {
    const char* step;
    const char* name;
    const char* path;
    const char* want;
  } rows[] = {
      {"look", "a", "app/a/x/new",
       "can't create dir app/a/x/new: mkdir app/a/x: permission denied"},
      // Past a directory that it made, the run only makes directories.
      {"open", "new", "app/new/x/y",
       "can't create dir app/new/x/y: mkdir app/new/x: file exists"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    mkdirOwned("app", 0);
    mkdirOwned("app/a", 0);
    mkdirOwned("app/b", 0);
    linkOwned("../../root", "app/b/x", 0);
    const std::string named =
        std::string("app/") +
        (std::string_view(row.step) == "look" ? "a" : "new");
    bool swapped = false;
    auto hook = onceAt(row.step, row.name, &swapped, [&] {
      ASSERT_EQ(::lchown("app", kBuilder, static_cast<gid_t>(-1)), 0);
      ASSERT_EQ(::rename(named.c_str(), "app/t"), 0);
      ASSERT_EQ(::rename("app/b", named.c_str()), 0);
      ASSERT_EQ(::rename("app/t", "app/b"), 0);
    });
    EXPECT_EQ(ensure(row.path, "builder", hook).text(), row.want);
    EXPECT_TRUE(swapped);
    expectRootTreeUntouched();
    std::filesystem::remove_all("app");
  }
}

// A directory that the walk cannot look at again when it finds something
// in it (its fstat fails) is no one's in particular, whatever the trust
// held when the walk came in: root's link to root's directory, in root's
// directory, is then not followed. Here the look at the working directory
// fails once the walk has found app in it, or the look at app once the
// walk has made new in it, where another root process then puts root's
// link.
TEST_P(RootWalkTest, DirectoryThatCannotBeLookedAtAgain) {
  struct Row {
    const char* step;      // once the walk comes to this step...
    const char* name;      // ...with this name,
    const char* relooked;  // the next look at this directory fails
    const char* path;
    const char* want;
  } rows[] = {
      {"look", "app", ".", "app/rl/new",
       "can't create dir app/rl/new: mkdir app/rl: permission denied"},
      {"look", "app", ".", "app/rl", "chown app/rl: permission denied"},
      {"open", "new", "app", "app/new/rl/",
       "chown app/new/rl/: permission denied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    mkdirOwned("app", 0);
    linkOwned("../root", "app/rl", 0);
    ino_t failing = 0;
    sys_.statFdFails = [&](const struct stat& st) {
      if (failing == 0 || st.st_ino != failing) return 0;
      failing = 0;
      return EIO;
    };
    bool armed = false;
    auto hook = [&](std::string_view step, std::string_view name) {
      if (!armed && step == row.step && name == row.name) {
        armed = true;
        struct stat st;
        ASSERT_EQ(::stat(row.relooked, &st), 0);
        failing = st.st_ino;
      }
      if (step == "mkdir" && name == "rl") {
        linkOwned("../../root", "app/new/rl", 0);
      }
    };
    EXPECT_EQ(ensure(row.path, "builder", hook).text(), row.want);
    EXPECT_TRUE(armed);
    EXPECT_EQ(failing, 0u);
    sys_.statFdFails = nullptr;
    expectRootTreeUntouched();
    std::filesystem::remove_all("app");
  }
}

// A ".." above the working directory, the account's home, lowers the trust
// to that of both: root's link beside the home is not followed.
TEST_P(RootWalkTest, DotDotAboveTheWorkingDirectory) {
  ASSERT_EQ(::chdir("home"), 0);
  Error err = ensure("../rl/new");
  Error last = ensure("../rl");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_EQ(err.text(),
            "can't create dir ../rl/new: mkdir ../rl: permission denied");
  EXPECT_EQ(last.text(), "chown ../rl: permission denied");
  // Where both are root's alone, the trust stays root's: root's link to the
  // account's directory is followed.
  ASSERT_EQ(::chdir("root2"), 0);
  err = ensure("../rl-own/new");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("home/own/new"), kBuilder);
  // The parent's volume counts too: a working directory on a volume of its
  // own, stacked on a nosuid one that no account answers for, whose
  // root-owned link is whatever that volume's author made it.
  mkdirOwned("vol", 0);
  mkdirOwned("vol/m", 0);
  linkOwned("../root", "vol/rl", 0);
  struct stat vol;
  ASSERT_EQ(::stat("vol", &vol), 0);
  sys_.volumeOf = [&](const struct stat& st) -> std::optional<Volume> {
    if (st.st_ino == vol.st_ino) return Volume{.grantsNoPrivileges = true};
    return Volume();
  };
  ASSERT_EQ(::chdir("vol/m"), 0);
  err = ensure("../rl/new");
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  sys_.volumeOf = nullptr;
  EXPECT_EQ(err.text(),
            "can't create dir ../rl/new: mkdir ../rl: permission denied");
  expectRootTreeUntouched();
}

// A relative link text that climbs back along the walk's own trail gets
// back the trust held there: the account's link to root's link to the
// account's own directory is followed.
TEST_P(RootWalkTest, LinkTextClimbsBackAlongTheTrail) {
  linkOwned("../rl-own", "home/l-via", kBuilder);
  EXPECT_FALSE(ensure("home/l-via/new"));
  EXPECT_EQ(ownerOf("home/own/new"), kBuilder);
  // So does a path: each ".." of two in a row goes back one step, and the
  // second gives back root's trust, so root's link beside the account's
  // home, to root's own directory, is followed.
  Error err = ensure("home/own/../../rl/new");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("root/new"), kBuilder);
  ASSERT_EQ(::rmdir("root/new"), 0);
  expectRootTreeUntouched();
}

// A directory whose volume cannot be asked is no one's in particular: root's
// link in it is not followed.
TEST_P(RootWalkTest, VolumeThatCannotBeAsked) {
  mkdirOwned("vol", 0);
  linkOwned("../root", "vol/rl", 0);
  struct stat vol;
  ASSERT_EQ(::stat("vol", &vol), 0);
  sys_.volumeOf = [&](const struct stat& st) -> std::optional<Volume> {
    if (st.st_ino == vol.st_ino) return std::nullopt;
    return Volume();
  };
  EXPECT_EQ(ensure("vol/rl/new").text(),
            "can't create dir vol/rl/new: mkdir vol/rl: permission denied");
  EXPECT_EQ(ensure("vol/rl").text(), "chown vol/rl: permission denied");
  // Paths without links are never refused.
  EXPECT_FALSE(ensure("vol/made"));
  EXPECT_EQ(ownerOf("vol/made"), kBuilder);
  sys_.volumeOf = nullptr;
  expectRootTreeUntouched();
}

// A new directory that the file system hands to the owner of its parent is
// used only where that owner alone places what stands in the parent: in a
// 0775 directory of another account, anyone in its group could have renamed
// a directory of theirs over the new one.
TEST_P(RootWalkTest, NewDirectoryGivenToTheOwnerOfASharedParent) {
  mkdirOwned("grp", kOther, 0775);
  bool given = false;
  auto fileSystem = onceAt("open", "new", &given, [&] {
    ASSERT_EQ(::lchown("grp/new", kOther, static_cast<gid_t>(-1)), 0);
  });
  EXPECT_EQ(ensure("grp/new", "builder", fileSystem).text(),
            "can't create dir grp/new: mkdir grp/new: permission denied");
  EXPECT_TRUE(given);
  EXPECT_EQ(ownerOf("grp/new"), kOther);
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

// A run started without a standard input, as a daemon may start it, gets
// descriptor 0 for the first that it opens. The walk holds that one as any
// other: it reads the link that it holds open there, and closes it.
TEST_P(RootWalkTest, WithoutStandardInput) {
  const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  struct Restore {
    int fd;
    ~Restore() {
      if (fd < 0) return;
      ::dup2(fd, 0);
      ::close(fd);
    }
  } restore{saved};
  if (saved >= 0) {
    ASSERT_EQ(::close(0), 0);
  }
  EXPECT_FALSE(ensure("home/l-own/new"));
  EXPECT_EQ(ownerOf("home/own/new"), kBuilder);
  EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 left open";

  // The account's link, exchanged for its link to root's directory while
  // the first is read (see LinkExchangedWhileRead).
  linkOwned("own", "home/mine", kBuilder);
  bool swapped = false;
  auto hook = onceAt("readlink", "mine", &swapped, [&] {
    ASSERT_EQ(std::rename("home/mine", "home/mine.old"), 0);
    linkOwned("../root", "home/mine", kBuilder);
  });
  Error err = ensure("home/mine/x", "builder", hook);
  EXPECT_TRUE(swapped);
  if (GetParam() == Calls::kPlatform) {
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ownerOf("home/own/x"), kBuilder);
  } else {
    EXPECT_EQ(err.text(),
              "can't create dir home/mine/x: mkdir home/mine: file exists");
  }
  EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 left open";
  expectRootTreeUntouched();
}

// A link that the walk may not open as a directory (an open that a
// security module refuses, say, before the kernel looks at what stands
// there) is looked at by its name, and judged as a link.
TEST_P(RootWalkTest, LinkWhoseOpenIsRefused) {
  for (int refusal : {EACCES, EPERM}) {
    SCOPED_TRACE(std::strerror(refusal));
    sys_.openFails = [&](const char* name) {
      const std::string_view n(name);
      return n == "l-own" || n == "l-root" ? refusal : 0;
    };
    Error err = ensure("home/l-own/new");
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(ownerOf("home/own/new"), kBuilder);
    EXPECT_EQ(ensure("home/l-root/new").text(),
              "can't create dir home/l-root/new: mkdir home/l-root: "
              "permission denied");
    std::filesystem::remove_all("home/own/new");
  }
  sys_.openFails = nullptr;
  expectRootTreeUntouched();
}

// Beyond a link that breaks the rule no one is trusted; nor beyond a ".."
// that no longer leads where the walk came from, and a later ".." that
// happens to reach a directory that the walk passed gives none back: the
// walk no longer knows the way it came.
TEST_P(RootWalkTest, NoTrustBeyondWhatBreaksTheRule) {
  {
    PathWalker walk({}, Receiver{kBuilder, kBuilderGroup}, &sys_);
    Cursor cur = walk.start(false);
    Step s = walk.lookup(cur, "home", true);
    ASSERT_TRUE(s.to.isDir());
    PathWalker::advance(cur, std::move(s));
    s = walk.lookup(cur, "l-root", true);
    EXPECT_TRUE(s.to.isDir());
    EXPECT_TRUE(walk.crossedUnsafeLink());
    EXPECT_EQ(s.to.trust, kNoOne);
  }
  mkdirOwned("a", 0);
  mkdirOwned("a/b", 0);
  mkdirOwned("a/b/c", 0);
  mkdirOwned("a/b/x", 0);
  PathWalker walk({}, std::nullopt, &sys_);
  Cursor cur = walk.start(false);
  for (const char* name : {"a", "b", "c"}) {
    Step s = walk.lookup(cur, name, true);
    ASSERT_TRUE(s.to.isDir()) << name;
    EXPECT_EQ(s.to.trust, 0u) << name;
    PathWalker::advance(cur, std::move(s));
  }
  ASSERT_EQ(std::rename("a/b/c", "a/b/x/c"), 0);
  Step s = walk.lookup(cur, "..", true);
  ASSERT_TRUE(s.to.isDir());
  EXPECT_EQ(s.to.trust, kNoOne);
  EXPECT_TRUE(walk.crossedUnsafeLink());
  PathWalker::advance(cur, std::move(s));
  // From a/b/x, ".." reaches a/b, the walk's last directory but one.
  s = walk.lookup(cur, "..", true);
  ASSERT_TRUE(s.to.isDir());
  EXPECT_EQ(s.to.trust, kNoOne);
  std::filesystem::remove_all("a");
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
// that only root may write to it is not, nor in one that the link's owner
// owns. All stand in the account's home.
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
  // Nor is a link in a sticky, world-writable directory of the link's own
  // owner, which the kernel follows: the walk's own rule refuses it.
  mkdirOwned("home/mine", kBuilder, 01777);
  linkOwned("../own", "home/mine/l", kBuilder);
  EXPECT_EQ(ensure("home/mine/l").text(),
            "chown home/mine/l: permission denied");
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
  // Root's link off the volume, to root's directory.
  linkOwned("../../root", "vol/etc/out", 0);
  std::vector<ino_t> volume;
  for (const char* d : {"vol", "vol/etc", "vol/target"}) {
    struct stat st;
    ASSERT_EQ(::stat(d, &st), 0);
    volume.push_back(st.st_ino);
  }
  auto onVolume = [&](const struct stat& st) {
    return std::find(volume.begin(), volume.end(), st.st_ino) != volume.end();
  };
  auto playVolume = [&](Volume v) {
    sys_.volumeOf = [=](const struct stat& st) -> std::optional<Volume> {
      return onVolume(st) ? v : Volume();
    };
  };
  // Root's link where only root could have put it is followed.
  EXPECT_FALSE(ensure("vol/etc/rl"));
  EXPECT_EQ(ownerOf("vol/target"), kBuilder);
  ASSERT_EQ(::lchown("vol/target", 0, static_cast<gid_t>(-1)), 0);
  EXPECT_FALSE(ensure("vol/etc/out/"));
  EXPECT_EQ(ownerOf("root"), kBuilder);
  ASSERT_EQ(::lchown("root", 0, static_cast<gid_t>(-1)), 0);

  struct {
    const char* what;
    Volume v;
    bool ownFollowed;  // vol/etc/rl, which stays on the volume
  } cases[] = {
      // A disk image that the account attached: "root-owned" is whatever
      // the image says, so the account chose both links. The one to its
      // own image gains it nothing; the other leads off it to root's.
      {"the account's image", {.mountedBy = kBuilder}, true},
      {"the account's nosuid image",
       {.grantsNoPrivileges = true, .mountedBy = kBuilder},
       true},
      // A disk that root mounted nosuid for someone, as automounters do:
      // its author chose everything on it, and no account answers for it.
      {"a nosuid disk that root mounted", {.grantsNoPrivileges = true}, false},
      {"owners ignored", {.ignoresOwners = true}, false},
      {"owners ignored on the account's image",
       {.ignoresOwners = true, .mountedBy = kBuilder},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    playVolume(c.v);
    Error err = ensure("vol/etc/rl/new");
    if (c.ownFollowed) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(ownerOf("vol/target/new"), kBuilder);
    } else {
      EXPECT_EQ(err.text(),
                "can't create dir vol/etc/rl/new: mkdir vol/etc/rl: permission "
                "denied");
    }
    std::filesystem::remove_all("vol/target/new");
    EXPECT_EQ(ensure("vol/etc/out").text(),
              "chown vol/etc/out: permission denied");
    EXPECT_EQ(ensure("vol/etc/out/new").text(),
              "can't create dir vol/etc/out/new: mkdir vol/etc/out: permission "
              "denied");
    // Paths without links are never refused.
    EXPECT_FALSE(ensure("vol/etc/made"));
    EXPECT_EQ(ownerOf("vol/etc/made"), kBuilder);
    ASSERT_EQ(::rmdir("vol/etc/made"), 0);
    EXPECT_EQ(ownerOf("vol/target"), 0u);
  }
  sys_.volumeOf = nullptr;
  // An access list that lets another account add entries to vol/etc.
  sys_.aclOthers = [&](const struct stat& st) {
    return st.st_ino == volume[1];
  };
  EXPECT_EQ(ensure("vol/etc/rl").text(), "chown vol/etc/rl: permission denied");
  EXPECT_EQ(ownerOf("vol/target"), 0u);
  expectRootTreeUntouched();
}

// A volume that the system mounts nosuid, as desktop automounters mount a
// USB disk: its "root-owned" directory and link are whatever the disk's
// author wrote. The same tree on a volume without nosuid is root's.
TEST_P(RootWalkTest, NosuidVolume) {
  mkdirOwned("rootonly", 0, 0700);
  for (bool nosuid : {true, false}) {
    SCOPED_TRACE(nosuid ? "nosuid" : "without nosuid");
    mkdirOwned("vol", 0);
    const int err = MountPrivateTmpfs(dir_ + "/vol", nosuid);
    if (err == ENOTSUP) GTEST_SKIP() << "mounts a tmpfs, which needs Linux";
    ASSERT_EQ(err, 0) << std::strerror(err);
    mkdirOwned("vol/d", 0);
    linkOwned("../../rootonly", "vol/d/data", 0);
    struct {
      const char* path;
      const char* refused;  // with nosuid; without, made and handed over
      const char* handedOver;
    } cases[] = {
        {"vol/d/data/App",
         "can't create dir vol/d/data/App: mkdir vol/d/data: permission denied",
         "rootonly/App"},
        {"vol/d/data", "chown vol/d/data: permission denied", "rootonly"},
        {"vol/d/data/../x",
         "can't create dir vol/d/data/../x: mkdir vol/d/data: permission "
         "denied",
         "x"},
        {"vol/d/data/App/../y",
         "can't create dir vol/d/data/App/../y: mkdir vol/d/data: permission "
         "denied",
         "rootonly/y"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      Error e = ensure(c.path);
      if (nosuid) {
        EXPECT_EQ(e.text(), c.refused);
      } else {
        EXPECT_FALSE(e) << e.text();
        EXPECT_EQ(ownerOf(c.handedOver), kBuilder);
        ASSERT_EQ(::lchown(c.handedOver, 0, static_cast<gid_t>(-1)), 0);
      }
    }
    if (nosuid) {
      EXPECT_EQ(entries("rootonly"), 0u);
      EXPECT_FALSE(exists("x"));
    }
    // A path without links is the same on either.
    EXPECT_FALSE(ensure("vol/d/new/app"));
    EXPECT_EQ(ownerOf("vol/d/new/app"), kBuilder);
    EXPECT_EQ(ownerOf("vol/d/new"), 0u);
    EXPECT_EQ(ownerOf("rootonly"), 0u);
    UnmountPrivateTmpfs(dir_ + "/vol");
    ASSERT_EQ(::rmdir("vol"), 0);
    std::filesystem::remove_all("rootonly/App");
    std::filesystem::remove_all("rootonly/y");
    std::filesystem::remove_all("x");
  }
  expectRootTreeUntouched();
}

// A FUSE mount that the receiving account made over a directory of its
// home (here root mounts it in the account's name, as fusermount does): what
// it holds is the account's, whatever owner it shows, so the account's link
// there to its own directory is followed. The mount's user is found by the
// mount ID that statx gives; when that statx fails, at whichever of the
// walk's calls, the mount is no one's in particular and the link is
// refused, though the call's buffer may hold an earlier answer.
TEST_P(RootWalkTest, AccountsFuseMountWhenStatxFails) {
#if !defined(__linux__)
  GTEST_SKIP() << "mounts a FUSE file system, which needs Linux";
#else
  mkdirOwned("home/m", kBuilder);
  FakeFuse fuse;
  // Nodes 2, 3 and 4: m/l, m/d and m/d/l.
  const int err = fuse.mount(dir_ + "/home/m", kBuilder,
                             {{1, "l", S_IFLNK | 0777, "../own"},
                              {1, "d", S_IFDIR | 0755, ""},
                              {3, "l", S_IFLNK | 0777, "../../own"}});
  if (err == ENOENT || err == ENODEV || err == ENXIO) {
    GTEST_SKIP() << "needs /dev/fuse, which this kernel or container lacks: "
                 << std::strerror(err);
  }
  ASSERT_EQ(err, 0) << std::strerror(err);
  // qemu's user-mode emulation sets the mask's bit but leaves the ID 0.
  struct statx stx;
  std::ifstream mountinfo("/proc/self/mountinfo");
  const std::string table((std::istreambuf_iterator<char>(mountinfo)),
                          std::istreambuf_iterator<char>());
  if (::statx(AT_FDCWD, "home/m", 0, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0 ||
      LinuxFuseMountUser(table, stx.stx_mnt_id) != kBuilder) {
    GTEST_SKIP() << "statx gives no mount ID here (Linux before 5.8, or an "
                    "emulator that does not pass it on)";
  }
  struct {
    const char* path;
    const char* refused;     // when a statx fails
    const char* handedOver;  // else
  } cases[] = {
      {"home/m/l/App",
       "can't create dir home/m/l/App: mkdir home/m/l: permission denied",
       "home/own/App"},
      {"home/m/d/l/App",
       "can't create dir home/m/d/l/App: mkdir home/m/d/l: permission "
       "denied",
       "home/own/App"},
      {"home/m/l", "chown home/m/l: permission denied", "home/own"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CountStatx(0);
    Error e = ensure(c.path);
    const int calls = StatxCalls();
    EXPECT_FALSE(e) << e.text();
    EXPECT_GE(calls, 1);
    EXPECT_EQ(ownerOf(c.handedOver), kBuilder);
    std::filesystem::remove_all("home/own/App");
    for (int failAt = 1; failAt <= calls; ++failAt) {
      SCOPED_TRACE(::testing::Message() << "statx fails at call " << failAt);
      CountStatx(failAt);
      EXPECT_EQ(ensure(c.path).text(), c.refused);
      EXPECT_GE(StatxCalls(), failAt);
      EXPECT_FALSE(exists("home/own/App"));
    }
    CountStatx(0);
  }
  fuse.unmount();
  expectRootTreeUntouched();
#endif
}

// Where the walk may not open a directory (macOS's privacy controls, or
// one that root may search but not read on a volume that maps root to
// another account), nothing in it is looked up, made or handed over, and
// what the plain calls would report for the part beyond it is reported,
// never "file exists". Only macOS 11 and 12 reach such a directory without
// a handle.
TEST_P(RootWalkTest, DirectoryThatCannotBeOpened) {
  if (!darwinFlow()) {
    GTEST_SKIP() << "only the macOS flow opens directories for reading";
  }
  mkdirOwned("home/Documents", kBuilder, 0700);
  mkdirOwned("home/Documents/sub", kBuilder);
  linkOwned("Documents", "home/l-docs", kBuilder);
  struct stat docs;
  ASSERT_EQ(::stat("home/Documents", &docs), 0);
  for (int refusal : {EPERM, EACCES}) {
    const std::string text =
        refusal == EPERM ? "operation not permitted" : "permission denied";
    SCOPED_TRACE(text);
    sys_.unreadable = [&](const struct stat& st) {
      return st.st_ino == docs.st_ino ? refusal : 0;
    };
    struct {
      std::string path;
      const char* user;
      std::string error;
    } cases[] = {
        {"home/Documents", "", ""},
        {"home/l-docs/", "", ""},
        {"home/Documents", "builder", "chown home/Documents: " + text},
        {"home/l-docs", "builder", "chown home/l-docs: " + text},
        {"home/Documents/new", "builder",
         "can't create dir home/Documents/new: mkdir home/Documents/new: " +
             text},
        {"home/Documents/sub", "builder",
         "can't create dir home/Documents/sub: mkdir home/Documents/sub: " +
             text},
        {"home/Documents/a/b", "",
         "can't create dir home/Documents/a/b: mkdir home/Documents/a: " +
             text},
        {"home/Documents/..", "builder",
         "can't create dir home/Documents/..: mkdir home/Documents/..: " +
             text},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      EXPECT_EQ(ensure(c.path, c.user).text(), c.error);
    }
    EXPECT_EQ(entries("home/Documents"), 1u);
    EXPECT_EQ(ownerOf("home/Documents"), kBuilder);
  }
  expectRootTreeUntouched();
}

// On macOS every local account's primary group is staff, so the receiving
// account's group-writable directory is any local account's: its link is
// not followed, and so another account that swaps it for a link to another
// of the account's directories between the two looks and back, unseen on
// HFS+, cannot choose where the directory is made and handed over.
TEST_P(RootWalkTest, SharedGroupDirectorysLinkSwappedAndBack) {
  if (!darwinFlow()) {
    GTEST_SKIP() << "only the macOS flow looks at a link twice";
  }
  sys_.changeTimesSayNothing = true;
  mkdirOwned("home/team", kBuilder, 0775);
  ASSERT_EQ(::chown("home/team", kBuilder, kStaff), 0);
  linkOwned("../own", "home/team/l", kBuilder);
  mkdirOwned("home/private", kBuilder, 0700);
  // The link is moved aside for another just before its text is read, and
  // moved back before the second look, which then sees the same link
  // unchanged.
  int swaps = 0;
  auto hook = [&](std::string_view step, std::string_view name) {
    if (name != "l") return;
    if (step == "readlink") {
      ASSERT_EQ(std::rename("home/team/l", "home/team/l.aside"), 0);
      linkOwned("../private", "home/team/l", kOther);
      ++swaps;
    } else if (step == "relook") {
      ASSERT_EQ(std::rename("home/team/l.aside", "home/team/l"), 0);
      ++swaps;
    }
  };
  EXPECT_EQ(ensure("home/team/l/new", "builder", hook).text(),
            "can't create dir home/team/l/new: mkdir home/team/l: permission "
            "denied");
  EXPECT_EQ(swaps, 2);
  EXPECT_EQ(ensure("home/team/l", "builder", hook).text(),
            "chown home/team/l: permission denied");
  EXPECT_EQ(swaps, 4);
  EXPECT_FALSE(exists("home/own/new"));
  EXPECT_FALSE(exists("home/private/new"));
  expectRootTreeUntouched();
}

// The macOS flow reads a link's text by name and looks at the link again:
// a link whose owner or mode changed in between is not followed, even
// where change times say nothing (HFS+ leaves them alone on a rename).
TEST_P(RootWalkTest, LinkChangedBetweenTheTwoLooks) {
  if (!darwinFlow()) {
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
  sys_.onStatAt = nullptr;

  // Nor is another link of the same owner that takes its place: only the
  // link whose text was read may be judged.
  bool replaced = false;
  auto another = onceAt("relook", "mine", &replaced, [&] {
    ASSERT_EQ(std::rename("home/mine", "home/mine.old"), 0);
    linkOwned("../root", "home/mine", kBuilder);
  });
  EXPECT_EQ(ensure("home/mine/d", "builder", another).text(),
            "can't create dir home/mine/d: mkdir home/mine: file exists");
  EXPECT_TRUE(replaced);
  EXPECT_FALSE(exists("home/own/b"));
  EXPECT_FALSE(exists("home/own/c"));
  EXPECT_FALSE(exists("home/own/d"));
  expectRootTreeUntouched();
}

// A file system that gives root's new directory an owner of its own (FAT,
// exFAT or NTFS mounted with uid=, which desktop automounters mount nosuid;
// NFS with root squashing): the new directory is used where that account
// alone may write the parent, nosuid or not. What a volume says of its past
// is no sign of a directory renamed over the new one now.
TEST_P(RootWalkTest, NewDirectoryOwnedByTheVolumesAccountOnANosuidVolume) {
  const mode_t oldMask = ::umask(022);
  for (bool nosuid : {false, true}) {
    SCOPED_TRACE(nosuid ? "nosuid" : "without nosuid");
    mkdirOwned("usb", 0);
    const int err = MountPrivateTmpfs(dir_ + "/usb", nosuid);
    if (err == ENOTSUP) GTEST_SKIP() << "mounts a tmpfs, which needs Linux";
    ASSERT_EQ(err, 0) << std::strerror(err);
    // Every entry shows the account named at mount time.
    ASSERT_EQ(::chown("usb", kOther, static_cast<gid_t>(-1)), 0);
    auto fileSystem = [](std::string_view step, std::string_view name) {
      if (step != "open") return;
      const std::string made = "usb/" + std::string(name);
      ASSERT_EQ(::lchown(made.c_str(), kOther, static_cast<gid_t>(-1)), 0);
    };
    Error e = ensure("usb/new", "builder", fileSystem);
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(ownerOf("usb/new"), kBuilder);
    UnmountPrivateTmpfs(dir_ + "/usb");
    ASSERT_EQ(::rmdir("usb"), 0);
  }
  ::umask(oldMask);
  expectRootTreeUntouched();
}

// The receiving account's own link to its own directory, standing where
// the trust is that account, is followed whatever the mode of that
// directory or the volume it lies on (a project directory builder:staff
// 2775; a runtime directory such as /run/user/UID on a nosuid tmpfs): the
// account gains nothing by it, and the trust falls to that directory's
// placer beyond.
TEST_P(RootWalkTest, AccountsLinkToItsOwnDirectoryThatOthersMayWrite) {
  mkdirOwned("srv", 0);
  mkdirOwned("srv/proj", kBuilder, 02775);
  ASSERT_EQ(::chown("srv/proj", kBuilder, kStaff), 0);
  linkOwned("../srv/proj", "home/l-proj", kBuilder);
  mkdirOwned("run", 0);
  const int err = MountPrivateTmpfs(dir_ + "/run", true);
  if (err == ENOTSUP) GTEST_SKIP() << "mounts a tmpfs, which needs Linux";
  ASSERT_EQ(err, 0) << std::strerror(err);
  mkdirOwned("run/4242", kBuilder, 0700);
  linkOwned("../run/4242", "home/l-run", kBuilder);
  for (const char* path : {"home/l-proj/new", "home/l-run/new"}) {
    SCOPED_TRACE(path);
    Error e = ensure(path);
    EXPECT_FALSE(e) << e.text();
  }
  EXPECT_EQ(ownerOf("srv/proj/new"), kBuilder);
  EXPECT_EQ(ownerOf("run/4242/new"), kBuilder);
  UnmountPrivateTmpfs(dir_ + "/run");
  expectRootTreeUntouched();
}

#if defined(__linux__)
// Sets a POSIX access ACL on path: owner rwx, the named user rwx, owning
// group r-x, mask rwx, other r-x, as `setfacl -m u:UID:rwx` leaves it;
// with `readers` more named users r-x, whose ids follow the user's.
int setUserAcl(const char* path, uid_t user, uint32_t readers = 0) {
  // Little-endian: a version, then entries of a tag, a permission set and
  // an id, in the order of their tags and then their ids.
  std::string value;
  auto put = [&](uint32_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) value += static_cast<char>(x >> (8 * i));
  };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  const uint32_t none = static_cast<uint32_t>(-1);
  put(2, 4);
  entry(0x01, 7, none);  // user::rwx
  entry(0x02, 7, user);  // user:UID:rwx
  for (uint32_t i = 1; i <= readers; ++i) entry(0x02, 5, user + i);
  entry(0x04, 5, none);  // group::r-x
  entry(0x10, 7, none);  // mask::rwx
  entry(0x20, 5, none);  // other::r-x
  return ::setxattr(path, "system.posix_acl_access", value.data(), value.size(),
                    0);
}
#endif

// The receiving account's 0775 directory counts as its own only when no
// one else can write to it through its group: not a member of that group,
// an account whose primary group it is, a group that shares its id, nor a
// user named in a POSIX ACL (whose grant shows as the group write bit),
// however long the list. Else another account's link there could choose
// which of the receiving account's directories is made in and handed over.
TEST_P(RootWalkTest, PrivateGroupThatIsNotTheAccountsAlone) {
  mkdirOwned("home/private", kBuilder, 0700);
  mkdirOwned("home/team", kBuilder, 0775);
  ASSERT_EQ(::chown("home/team", kBuilder, kBuilderGroup), 0);
  linkOwned("../private", "home/team/ol", kOther);
  const std::string passwd = "builder:x:4242:4242::/h:/bin/sh\n";
  struct {
    const char* what;
    std::string passwd, group;
    bool acl = false;
    uint32_t aclReaders = 0;
  } cases[] = {
      {"other is a member", passwd + "other:x:4343:20::/h:/bin/sh\n",
       "staff:*:20:\nbuilder:*:4242:other\n"},
      {"other's primary group", passwd + "other:x:4343:4242::/h:/bin/sh\n",
       "staff:*:20:\nbuilder:*:4242:\n"},
      {"a second group with the id", passwd + "other:x:4343:20::/h:/bin/sh\n",
       "staff:*:20:\nbuilder:*:4242:\nteam:*:4242:other\n"},
      {"an ACL names other", passwd + "other:x:4343:20::/h:/bin/sh\n",
       "staff:*:20:\nbuilder:*:4242:\n", true},
      // More entries than a small reading buffer holds.
      {"an ACL of 105 entries names other",
       passwd + "other:x:4343:20::/h:/bin/sh\n",
       "staff:*:20:\nbuilder:*:4242:\n", true, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#if defined(__linux__)
    if (c.acl) {
      if (setUserAcl("home/team", kOther, c.aclReaders) != 0) {
        ADD_FAILURE() << "setxattr: " << std::strerror(errno);
        continue;
      }
    }
#else
    if (c.acl) continue;
#endif
    std::ofstream(dir_ + "/passwd2") << c.passwd;
    std::ofstream(dir_ + "/group2") << c.group;
    AccountSources a = accounts();
    a.file = dir_ + "/passwd2";
    a.groupFile = dir_ + "/group2";
    Error e = EnsureDirWritable("home/team/ol/new", "builder", a, asRoot());
    EXPECT_EQ(e.text(),
              "can't create dir home/team/ol/new: mkdir home/team/ol: "
              "permission denied");
    EXPECT_FALSE(exists("home/private/new"));
    std::filesystem::remove_all("home/private/new");
  }
  expectRootTreeUntouched();
}

// An account's link texts may run to 4096 bytes, nested 40 deep, and the
// walk may take thousands of steps inside them: the reason shows only the
// end of each text up to the refused entry, so that what it holds stays
// small whatever the account wrote.
TEST_P(RootWalkTest, ReasonShowsTheEndOfALongLinkText) {
  mkdirOwned("home/w", kBuilder, 0777);
  linkOwned("../../root", "home/w/rl", 0);
  // Texts of 256 bytes up to the refused entry, shown whole, and longer.
  for (const size_t size : {size_t{256}, size_t{257}, size_t{2004}}) {
    SCOPED_TRACE(size);
    std::string text;
    while (text.size() + 5 + 4 <= size) text += "w/../";
    text += std::string(size - 4 - text.size(), '/') + "w/rl";
    ASSERT_EQ(text.size(), size);
    ::unlink("home/l");
    linkOwned(text.c_str(), "home/l", kBuilder);
    const Error err = ensure("home/l/x");
    EXPECT_EQ(err.text(),
              "can't create dir home/l/x: mkdir home/l: permission denied");
    const std::string shown =
        (size > 256 ? "..." + text.substr(size - 256) : text) +
        " (in the text of the link home/l) is a symbolic link";
    EXPECT_EQ(err.why().substr(0, shown.size()), shown);
    EXPECT_LT(err.why().size(), 1024u) << err.why();
  }
  expectRootTreeUntouched();
}

// What each kind of refusal tells the person who reads the trace, word for
// word: which entry, what it is, who could have placed it, and the rule.
// These sentences are the product's help for an administrator whose run
// failed, so none of them may drift. The first line stays what the plain
// calls would say.
TEST_P(RootWalkTest, RefusalsSayWhy) {
  const std::string see = " (see fshelper(1), SECURITY)";
  std::ofstream(dir_ + "/passwd-named")
      << "root:x:0:0::/root:/bin/sh\n"
      << "builder:x:" << kBuilder << ":" << kBuilderGroup << "::/h:/bin/sh\n"
      << "other:x:" << kOther << ":" << kStaff << "::/h:/bin/sh\n";
  const std::string groups = "root:x:0:\nstaff:*:20:\n";
  std::ofstream(dir_ + "/group-named") << groups << "builder:*:4242:\n";
  // builder's primary group with another member: not builder's alone.
  std::ofstream(dir_ + "/group-shared") << groups << "builder:*:4242:other\n";
  auto named = [&](const char* group) {
    AccountSources a = accounts();
    a.file = dir_ + "/passwd-named";
    a.groupFile = dir_ + "/" + group;
    return a;
  };

  // builder's link where root alone places entries; root's link inside a
  // directory of another account's in builder's home; root's links in a
  // world-writable directory that is not sticky and in one on a volume.
  linkOwned("root", "bl-root", kBuilder);
  mkdirOwned("home/odir", kOther);
  linkOwned("../../root", "home/odir/rl", 0);
  mkdirOwned("ww", 0, 0777);
  linkOwned("../root", "ww/rl", 0);
  mkdirOwned("vol", 0);
  linkOwned("../root", "vol/rl", 0);
  mkdirOwned("vol2", kBuilder);
  linkOwned("../root", "vol2/rl", 0);
  // Root's directories that change while the walk stands in them.
  mkdirOwned("app", 0);
  linkOwned("../root", "app/rl", 0);
  mkdirOwned("app2", 0);
  linkOwned("../root", "app2/rl", 0);
  mkdirOwned("app3", 0);
  // Root's link whose text goes on past the account's link in it.
  linkOwned("home/l-root/", "rl-via-user2", 0);
  ASSERT_EQ(::chown("team", 0, kStaff), 0);
  // For a directory moved during the run, and one renamed over the new one.
  mkdirOwned("home/a", kBuilder);
  mkdirOwned("home/a/b", kBuilder);
  mkdirOwned("tmp", 0, 01777);
  mkdirOwned("home/theirs2", kOther, 0700);
  struct stat vol, vol2;
  ASSERT_EQ(::stat("vol", &vol), 0);
  ASSERT_EQ(::stat("vol2", &vol2), 0);
  const std::string procRoot = procFdOf("root");
  linkOwned(procRoot.c_str(), "home/pfd", kBuilder);

  const std::string inRoot =
      " is a symbolic link in a directory where builder (4242) places "
      "entries; with root's powers, such a link is followed only to what "
      "builder (4242) owns or alone places, and this one leads to a "
      "directory that root (0) owns" +
      see;
  auto noOne = [&](const std::string& as) {
    return " is a symbolic link in a directory where no one in particular "
           "places entries, as " +
           as + "; with root's powers, a link there is never followed" + see;
  };
  const std::string procLink =
      " is a /proc link, which the kernel makes lead wherever a process "
      "stands in its own view of the mounts, so no one's ownership vouches "
      "for it; with root's powers, no /proc link but self and thread-self is "
      "followed" +
      see;
  const std::string nosuidWords =
      "vol is on a volume that grants no privileges (nosuid), which no "
      "account is recorded as having mounted, so its owners are whatever its "
      "author wrote";
  struct {
    std::string path;
    std::string error;
    std::string why;
    const char* group = "group-named";
    std::optional<Volume> volume = std::nullopt;  // of vol
    bool volumeFails = false;
    bool acl = false;  // on vol
    WalkHook hook = {};
  } cases[] = {
      // An account's link that leads off its own: by name, at the
      // hand-over, in another link's text, and hard-linked in from root.
      {"home/l-root/new",
       "can't create dir home/l-root/new: mkdir home/l-root: permission "
       "denied",
       "home/l-root" + inRoot},
      {"home/l-root", "chown home/l-root: permission denied",
       "home/l-root" + inRoot},
      {"rl-via-user/new",
       "can't create dir rl-via-user/new: mkdir rl-via-user: permission "
       "denied",
       "home/l-root (in the text of the link rl-via-user)" + inRoot},
      {"rl-via-user2/new",
       "can't create dir rl-via-user2/new: mkdir rl-via-user2: permission "
       "denied",
       "home/l-root (in the text of the link rl-via-user2)" + inRoot},
      {"home/hl/planted",
       "can't create dir home/hl/planted: mkdir home/hl: permission denied",
       "home/hl" + inRoot},
      // Another's link where root alone places entries.
      {"bl-root/new",
       "can't create dir bl-root/new: mkdir bl-root: permission denied",
       "bl-root is a symbolic link that builder (4242) owns, in a directory "
       "where only root places entries; with root's powers, a link there is "
       "followed only when root owns it" +
           see},
      // Where no one in particular places entries, and why: a sticky or
      // world-writable directory, a group's, the receiving account's with
      // a group that is not its alone, another account's inside the
      // account's.
      {"pub/hl/planted",
       "can't create dir pub/hl/planted: mkdir pub/hl: permission denied",
       "pub/hl" + noOne("pub is sticky and writable by every account")},
      {"ww/rl/new",
       "can't create dir ww/rl/new: mkdir ww/rl: permission denied",
       "ww/rl" + noOne("ww is writable by every account")},
      {"team/rl", "chown team/rl: permission denied",
       "team/rl" + noOne("the group staff (20) may write to team")},
      {"home/shared/l/new",
       "can't create dir home/shared/l/new: mkdir home/shared/l: permission "
       "denied",
       "home/shared/l" +
           noOne("the group builder (4242) may write to home/shared, the "
                 "receiving account builder (4242)'s own directory, and that "
                 "group is not builder (4242)'s alone"),
       "group-shared"},
      {"home/odir/rl/new",
       "can't create dir home/odir/rl/new: mkdir home/odir/rl: permission "
       "denied",
       "home/odir/rl" + noOne("home/odir is placed by other (4343), within "
                              "what builder (4242) places")},
      // Volumes: mounted nosuid by no account on record, by FUSE for an
      // account (which places its entries), ignoring owners, or silent;
      // and an access control list.
      {"vol/rl/new",
       "can't create dir vol/rl/new: mkdir vol/rl: permission denied",
       "vol/rl" + noOne(nosuidWords), "group-named",
       Volume{.grantsNoPrivileges = true}},
      {"vol/rl", "chown vol/rl: permission denied",
       "vol/rl is a symbolic link in a directory where other (4343) places "
       "entries, as vol is on a volume that other (4343) mounted, which "
       "grants no privileges; with root's powers, such a link is followed "
       "only to what other (4343) owns or alone places, and this one leads "
       "to a directory that root (0) owns" +
           see,
       "group-named", Volume{.grantsNoPrivileges = true, .mountedBy = kOther}},
      // builder's directory on other's volume.
      {"vol2/rl", "chown vol2/rl: permission denied",
       "vol2/rl" + noOne("vol2 is placed by builder (4242), within what "
                         "other (4343) places"),
       "group-named", Volume{.grantsNoPrivileges = true, .mountedBy = kOther}},
      {"vol/rl", "chown vol/rl: permission denied",
       "vol/rl" + noOne("vol is on a volume that ignores owners"),
       "group-named", Volume{.ignoresOwners = true}},
      {"vol/rl", "chown vol/rl: permission denied",
       "vol/rl" +
           noOne("the volume that holds vol could not be asked who mounted it"),
       "group-named", std::nullopt, true},
      {"vol/rl", "chown vol/rl: permission denied",
       "vol/rl" + noOne("an access control list lets other accounts change "
                        "what stands in vol"),
       "group-named", std::nullopt, false, true},
      // /proc links: an account's link to one, and root's own path.
      {"home/pfd/new",
       "can't create dir home/pfd/new: mkdir home/pfd: permission denied",
       procRoot + " (in the text of the link home/pfd)" + procLink},
      {"/proc/self/cwd/root/new",
       "can't create dir /proc/self/cwd/root/new: mkdir /proc/self/cwd: "
       "permission denied",
       "/proc/self/cwd" + procLink},
      // A ".." above the directory that an account's link chose.
      {"home/l-own/../../new",
       "can't create dir home/l-own/../../new: mkdir home/l-own/../..: "
       "permission denied",
       "home/l-own/../.. climbs above where builder (4242)'s link led, onto "
       "a directory that root (0) owns; with root's powers, a .. beyond a "
       "link that an account chose must land on that account's own "
       "directory" +
           see},
      // The directory that holds app cannot be looked at again once app is
      // found; app2 is opened to every account while its link is read.
      {"app/rl/new",
       "can't create dir app/rl/new: mkdir app/rl: permission denied",
       "app/rl" +
           noOne("the directory that holds app could not be looked at again"),
       "group-named", std::nullopt, false, false,
       [this, armed = false](std::string_view step,
                             std::string_view name) mutable {
         if (armed || step != "look" || name != "app") return;
         armed = true;
         struct stat here;
         ASSERT_EQ(::stat(".", &here), 0);
         sys_.statFdFails = [ino = here.st_ino,
                             done = false](const struct stat& st) mutable {
           if (done || st.st_ino != ino) return 0;
           done = true;
           return EIO;
         };
       }},
      {"app2/rl", "chown app2/rl: permission denied",
       "app2/rl" + noOne("the directory that holds app2/rl is writable by "
                         "every account"),
       "group-named", std::nullopt, false, false,
       [](std::string_view step, std::string_view name) {
         if (step == "readlink" && name == "rl") {
           ASSERT_EQ(::chmod("app2", 0777), 0);
         }
       }},
      // A directory that this run made, opened to every account before the
      // walk opens it, with root's link put in it.
      {"app3/new/rl/", "chown app3/new/rl/: permission denied",
       "app3/new/rl/" + noOne("app3/new is writable by every account"),
       "group-named", std::nullopt, false, false,
       [](std::string_view step, std::string_view name) {
         if (step == "open" && name == "new") {
           ASSERT_EQ(::chmod("app3/new", 0777), 0);
           ASSERT_EQ(::symlink("../../root", "app3/new/rl"), 0);
         }
       }},
      // A directory on the way moved elsewhere during the run.
      {"home/a/b/../../y",
       "can't create dir home/a/b/../../y: mkdir home/a/b/..: permission "
       "denied",
       "home/a/b/.. no longer leads back to the directory that the walk came "
       "through, so a directory on the way was moved during the run; with "
       "root's powers, a .. is followed only back the way the walk came" +
           see,
       "group-named", std::nullopt, false, false,
       [moved = false](std::string_view step, std::string_view name) mutable {
         if (moved || step != "look" || name != "..") return;
         moved = true;
         ASSERT_EQ(std::rename("home/a/b", "tmp/b"), 0);
       }},
      // Another account's directory renamed over the one just made.
      {"home/new",
       "can't create dir home/new: mkdir home/new: permission denied",
       "home/new is a directory that other (4343) owns, where this run had "
       "just made its own, so someone renamed it over the new one; with "
       "root's powers, only a directory that this run made or found is "
       "used" +
           see,
       "group-named", std::nullopt, false, false,
       [renamed = false](std::string_view step, std::string_view name) mutable {
         if (renamed || step != "open" || name != "new") return;
         renamed = true;
         ASSERT_EQ(std::rename("home/theirs2", "home/new"), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    sys_.volumeOf = [&](const struct stat& st) -> std::optional<Volume> {
      if (st.st_ino != vol.st_ino && st.st_ino != vol2.st_ino) return Volume();
      if (c.volumeFails) return std::nullopt;
      return c.volume.value_or(Volume());
    };
    sys_.aclOthers = [&](const struct stat& st) {
      return c.acl && st.st_ino == vol.st_ino;
    };
    Error err =
        EnsureDirWritable(c.path, "builder", named(c.group), asRoot(c.hook));
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(err.why(), c.why);
    sys_.statFdFails = nullptr;
    expectRootTreeUntouched();
  }
  // From a working directory that every account may write to, by name and
  // by a ".." above it.
  ASSERT_EQ(::chdir("pub"), 0);
  for (const char* path : {"hl/planted", "../rl/new"}) {
    SCOPED_TRACE(path);
    const std::string link =
        std::string(path).substr(0, std::string(path).rfind('/'));
    Error err =
        EnsureDirWritable(path, "builder", named("group-named"), asRoot());
    EXPECT_EQ(err.text(), "can't create dir " + std::string(path) + ": mkdir " +
                              link + ": permission denied");
    EXPECT_EQ(err.why(),
              link + noOne("the working directory is sticky and writable by "
                           "every account"));
  }
  ASSERT_EQ(::chdir(".."), 0);
  expectRootTreeUntouched();

  // A group that the group file does not name is named by its id.
  ASSERT_EQ(::chown("team", 0, 5555), 0);
  EXPECT_EQ(
      EnsureDirWritable("team/rl", "builder", named("group-named"), asRoot())
          .why(),
      "team/rl" + noOne("the group 5555 may write to team"));
  ASSERT_EQ(::chown("team", 0, kStaff), 0);

  // A walk told no names names accounts by id.
  {
    PathWalker walk({}, std::nullopt, &sys_);
    Cursor at = walk.start(false);
    walk.showAs("home");
    PathWalker::advance(at, walk.lookup(at, "home", true));
    walk.showAs("home/l-root");
    EXPECT_TRUE(walk.lookup(at, "l-root", true).to.isDir());
    EXPECT_EQ(walk.whyCrossed(),
              "home/l-root is a symbolic link in a directory where 4242 "
              "places entries; with root's powers, such a link is followed "
              "only to what 4242 owns or alone places, and this one leads to "
              "a directory that 0 owns" +
                  see);
    EXPECT_EQ(walk.whyNotMade(), "");
  }

  // Without a name in the account file, an account is named by its id.
  Error err = ensure("home/l-root");
  EXPECT_EQ(err.why(),
            "home/l-root is a symbolic link in a directory where builder "
            "(4242) places entries; with root's powers, such a link is "
            "followed only to what builder (4242) owns or alone places, and "
            "this one leads to a directory that 0 owns" +
                see);
  // What the walk follows, and what fails as the plain calls fail, carries
  // no reason.
  EXPECT_EQ(ensure("home/l-secret").why(), "");
  EXPECT_EQ(ensure("home/loop/x").why(), "");
}

// An access control list added while the walk stands in a directory counts
// as a mode that opens it to others does: the receiving account's 0755
// directory of its private group, which is its own, gets an entry that
// lets another account write there (which shows as the group write bit on
// Linux, allowed for that group), and that account then puts its link to
// another of the receiving account's directories there. The link is not
// followed: the list is read when what stands in the directory is judged,
// not when the walk came in.
TEST_P(RootWalkTest, AccessListAddedWhileTheWalkStandsInIt) {
  mkdirOwned("home/private", kBuilder, 0700);
  mkdirOwned("home/acl", kBuilder, 0755);
  ASSERT_EQ(::chown("home/acl", kBuilder, kBuilderGroup), 0);
  linkOwned("../own", "home/acl/l", kBuilder);
  // Without the change, the account's link there is followed.
  Error err = ensure("home/acl/l/new");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(ownerOf("home/own/new"), kBuilder);
  struct stat acl;
  ASSERT_EQ(::stat("home/acl", &acl), 0);
  bool listed = false;
  for (const char* path : {"home/acl/l/made", "home/acl/l"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(::unlink("home/acl/l"), 0);
    linkOwned("../own", "home/acl/l", kBuilder);
    listed = false;
    auto hook = [&](std::string_view step, std::string_view name) {
      if (listed || step != "look" || name != "l") return;
      listed = true;
      if (darwinFlow()) {
        // The walk asks the calls for the list; the mode stays 0755.
        sys_.aclOthers = [&](const struct stat& st) {
          return st.st_ino == acl.st_ino;
        };
      } else {
#if defined(__linux__)
        ASSERT_EQ(setUserAcl("home/acl", kOther), 0) << std::strerror(errno);
#endif
      }
      ASSERT_EQ(::unlink("home/acl/l"), 0);
      linkOwned("../private", "home/acl/l", kOther);
    };
#if !defined(__linux__)
    if (!darwinFlow()) GTEST_SKIP() << "sets a POSIX ACL";
#endif
    const std::string want =
        std::string_view(path) == "home/acl/l"
            ? "chown home/acl/l: permission denied"
            : "can't create dir home/acl/l/made: mkdir home/acl/l: "
              "permission denied";
    EXPECT_EQ(ensure(path, "builder", hook).text(), want);
    EXPECT_TRUE(listed);
    sys_.aclOthers = nullptr;
#if defined(__linux__)
    ::removexattr("home/acl", "system.posix_acl_access");
#endif
    ASSERT_EQ(::chmod("home/acl", 0755), 0);
  }
  EXPECT_EQ(entries("home/private"), 0u);
  EXPECT_EQ(ownerOf("home/private"), kBuilder);
  expectRootTreeUntouched();
}

// The account, group and shadow group files are read once, before the
// walk: what they say then decides whether the receiving account's
// group-writable directory is its own and who receives the directory. An
// administrator (or a package manager, or the account as the
// administrator of its own group) may rewrite them while the walk runs;
// that moves nothing. Here builder's 0775 home of its group holds another
// account's link to builder's private directory: other is in builder's
// group when the files are read, and the files that say otherwise from
// the walk's first step on change nothing; nor does builder's id, changed
// before the hand-over.
TEST_P(RootWalkTest, AccountFilesChangedDuringTheWalk) {
  mkdirOwned("home/private", kBuilder, 0700);
  mkdirOwned("home/team", kBuilder, 0775);
  ASSERT_EQ(::chown("home/team", kBuilder, kBuilderGroup), 0);
  linkOwned("../private", "home/team/ol", kOther);
  const std::string builder = "builder:x:4242:4242::/h:/bin/sh\n";
  const std::string other = "other:x:4343:20::/h:/bin/sh\n";
  const std::string groups = "staff:*:20:\nbuilder:*:4242:\n";
  struct {
    const char* what;
    std::string passwd, group, gshadow;
  } rows[] = {
      {"other is a member in the group file", builder + other,
       "staff:*:20:\nbuilder:*:4242:other\n", ""},
      {"other is a member in the shadow group file", builder + other, groups,
       "builder:!::other\n"},
      {"other administers the group in the shadow group file", builder + other,
       groups, "builder:!:other:\n"},
      {"builder's group is other's primary group",
       builder + "other:x:4343:4242::/h:/bin/sh\n", groups, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    AccountSources a = accounts();
    a.file = dir_ + "/passwd2";
    a.groupFile = dir_ + "/group2";
    a.groupShadowFile = dir_ + "/gshadow2";
    std::ofstream(a.file) << row.passwd;
    std::ofstream(a.groupFile) << row.group;
    std::ofstream(a.groupShadowFile) << row.gshadow;
    bool rewritten = false;
    auto hook = onceAt("open", ".", &rewritten, [&] {
      std::ofstream(a.file) << builder << other;
      std::ofstream(a.groupFile) << groups;
      std::ofstream(a.groupShadowFile) << "";
    });
    Error e = EnsureDirWritable("home/team/ol/new", "builder", a, asRoot(hook));
    EXPECT_TRUE(rewritten);
    EXPECT_EQ(e.text(),
              "can't create dir home/team/ol/new: mkdir home/team/ol: "
              "permission denied");
    EXPECT_FALSE(exists("home/private/new"));
  }
  // The files as rewritten, read before the walk: builder's home is its
  // own, and other's link there to builder's directory is followed, but
  // where groups cannot be listed whole (macOS), no group is an account's
  // alone.
  AccountSources a = accounts();
  a.file = dir_ + "/passwd2";
  a.groupFile = dir_ + "/group2";
  Error e = EnsureDirWritable("home/team/ol/new", "builder", a, asRoot());
  if (darwinFlow()) {
    EXPECT_EQ(e.text(),
              "can't create dir home/team/ol/new: mkdir home/team/ol: "
              "permission denied");
  } else {
    EXPECT_FALSE(e) << e.text();
    EXPECT_EQ(ownerOf("home/private/new"), kBuilder);
  }
  // Builder's id, changed to other's once the walk has made the
  // directory, before the hand-over: it goes to the id read before the
  // walk.
  bool changed = false;
  auto hook = onceAt("open", "made", &changed, [&] {
    std::ofstream(a.file) << "builder:x:4343:4242::/h:/bin/sh\n" << other;
  });
  EXPECT_FALSE(EnsureDirWritable("home/made", "builder", a, asRoot(hook)));
  EXPECT_TRUE(changed);
  EXPECT_EQ(ownerOf("home/made"), kBuilder);
  expectRootTreeUntouched();
}

class PathWalkerTest : public WalkTest {};

// As many links on one walk as the kernel follows for one path (40 on
// Linux, 32 on macOS), and not one more.
TEST_P(PathWalkerTest, AsManyLinksAsTheKernel) {
  const int most = sys_.maxLinks();
  EXPECT_EQ(most, darwinFlow() ? 32 : 40);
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
      // An empty text, which only another system's volume holds, leads
      // nowhere: not to the directory that holds the link.
      {"", ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::filesystem::remove("l");
    const bool empty = *c.text == '\0';
    ASSERT_EQ(::symlink(empty ? "d" : c.text, "l"), 0);
    sys_.emptyLink = [&](const struct stat& link) {
      return empty && S_ISLNK(link.st_mode);
    };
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

// Linux's /proc/self and /proc/thread-self are root's links whose text is a
// plain path: followed by name from /proc, and trusted as root's links
// there are.
TEST_P(PathWalkerTest, ProcSelfLinksArePlainPaths) {
  struct stat st;
  if (::lstat("/proc/thread-self", &st) != 0 || !S_ISLNK(st.st_mode)) {
    GTEST_SKIP() << "needs Linux's /proc";
  }
  for (const char* name : {"self", "thread-self"}) {
    SCOPED_TRACE(name);
    PathWalker walk({}, std::nullopt, &sys_);
    Cursor cur = walk.start(true);
    Step s = walk.lookup(cur, "proc", true);
    ASSERT_TRUE(s.to.isDir());
    const uid_t inProc = s.to.trust;
    PathWalker::advance(cur, std::move(s));
    s = walk.lookup(cur, name, true);
    EXPECT_TRUE(s.to.isDir());
    EXPECT_EQ(walk.crossedUnsafeLink(), inProc != 0);
  }
}

// "." stays where it is, so a ".." after it leaves the directory that
// holds it, as the kernel resolves "x/./..".
TEST_P(PathWalkerTest, DotDotAfterDot) {
  ASSERT_EQ(::mkdir("x", 0755), 0);
  PathWalker walk({}, std::nullopt, &sys_);
  Cursor cur = walk.start(false);
  struct stat top = cur.dir.st;
  const std::pair<const char*, Step::How> steps[] = {
      {"x", Step::How::kName}, {".", Step::How::kSame}, {"..", Step::How::kUp}};
  for (const auto& [name, how] : steps) {
    Step s = walk.lookup(cur, name, true);
    ASSERT_TRUE(s.to.isDir()) << name;
    EXPECT_EQ(s.how, how) << name;
    PathWalker::advance(cur, std::move(s));
  }
  EXPECT_EQ(cur.dir.st.st_ino, top.st_ino);
  EXPECT_TRUE(cur.trail.empty());
  EXPECT_FALSE(walk.crossedUnsafeLink());
}

// The hand-over acts only on a directory, whatever descriptor it is given.
TEST_P(PathWalkerTest, ChownActsOnlyOnADirectory) {
  std::ofstream("f") << "x";
  const uid_t to = ::geteuid() == 0 ? kBuilder : ::geteuid();
  PathWalker walk({}, std::nullopt, &sys_);
  Entry file;
  file.fd = UniqueFd(::open("f", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.fd);
  ASSERT_EQ(::fstat(file.fd.get(), &file.st), 0);
  EXPECT_EQ(walk.chownDir(file, to), ENOTDIR);
  struct stat st;
  ASSERT_EQ(::stat("f", &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Nor on a directory that the walk reached without a descriptor.
  Entry unopened;
  unopened.unopened = EPERM;
  EXPECT_EQ(walk.chownDir(unopened, to), EPERM);
}

// Nothing is looked up, made or opened in a directory that the walk reached
// without a descriptor: each step fails as its open did.
TEST_P(PathWalkerTest, NothingInADirectoryWithoutADescriptor) {
  PathWalker walk({}, std::nullopt, &sys_);
  Cursor at;
  at.dir.st.st_mode = S_IFDIR | 0755;
  at.dir.unopened = EPERM;
  EXPECT_EQ(walk.lookup(at, "x", true).to.err, EPERM);
  EXPECT_EQ(walk.makeDir(at, "x"), EPERM);
  EXPECT_EQ(walk.openMade(at, "x").to.err, EPERM);
  EXPECT_FALSE(exists("x"));
}

INSTANTIATE_TEST_SUITE_P(Flows, RootWalkTest, ::testing::ValuesIn(kFlows),
                         flowName);
INSTANTIATE_TEST_SUITE_P(Flows, PathWalkerTest, ::testing::ValuesIn(kFlows),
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

// The masks of access control entries, by the kernel's bit numbers:
// Windows ACLs that SMB maps give "everyone" generic rights.
TEST(TrustTest, DarwinAclMasks) {
  using namespace darwin;
  constexpr uint64_t kReadData = uint64_t{1} << 1;
  constexpr uint64_t kSearch = uint64_t{1} << 3;
  constexpr uint64_t kDelete = uint64_t{1} << 4;
  constexpr uint64_t kReadSecurity = uint64_t{1} << 11;
  constexpr uint64_t kGenericExecute = uint64_t{1} << 22;
  constexpr uint64_t kGenericRead = uint64_t{1} << 24;
  struct {
    uint64_t mask;
    bool changes;
  } cases[] = {
      {0, false},
      {kReadData | kSearch | kReadSecurity, false},
      {kGenericRead | kGenericExecute, false},
      // Deleting the directory itself changes nothing inside it.
      {kDelete, false},
      {kAclAddFile, true},
      {kAclAddSubdirectory, true},
      {kAclDeleteChild, true},
      {kAclWriteSecurity, true},
      {kAclChangeOwner, true},
      {kAclGenericWrite, true},
      {kAclGenericAll, true},
      {kGenericRead | kAclGenericWrite, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AclMaskChangesEntries(c.mask), c.changes) << std::hex << c.mask;
  }
}

// POSIX access ACLs as Linux stores them, by `setfacl -m` on a directory
// of owner 4242.
TEST(TrustTest, LinuxAcls) {
  struct E {
    uint16_t tag, perm;
    uint32_t id;
  };
  auto value = [](std::initializer_list<E> entries) {
    std::string v("\x02\0\0\0", 4);
    for (const E& e : entries) {
      for (uint32_t x : {uint32_t{e.tag} | uint32_t{e.perm} << 16, e.id}) {
        for (int i = 0; i < 4; ++i) v += static_cast<char>(x >> (8 * i));
      }
    }
    return v;
  };
  const uint32_t none = static_cast<uint32_t>(-1);
  const E user{0x01, 7, none}, group{0x04, 5, none}, other{0x20, 5, none};
  const E maskRwx{0x10, 7, none}, maskRx{0x10, 5, none};
  std::string otherVersion = value({user, group, other});
  otherVersion[0] = '\x01';
  // The value is read from a larger buffer: what follows it there
  // (`beyond`) is none of its entries.
  struct {
    const char* what;
    std::string value;
    bool others;
    std::string beyond = "";
  } cases[] = {
      {"u:4343:rwx", value({user, {0x02, 7, 4343}, group, maskRwx, other}),
       true},
      // Without a mask nothing takes a named entry's write away.
      {"u:4343:rwx, no mask", value({user, {0x02, 7, 4343}, group, other}),
       true},
      // A long list is read to its end.
      {"u:4343:rwx after four readers",
       value({user,
              {0x02, 5, 4300},
              {0x02, 5, 4301},
              {0x02, 5, 4302},
              {0x02, 5, 4303},
              {0x02, 7, 4343},
              group,
              maskRwx,
              other}),
       true},
      {"a version and no entries", value({}), false},
      {"u:4343:r-x, then a writer's entry beyond the value",
       value({user, {0x02, 5, 4343}, group, maskRwx, other}), false,
       value({{0x08, 7, 20}}).substr(4)},
      {"g:20:rwx", value({user, group, {0x08, 7, 20}, maskRwx, other}), true},
      // A group whose id happens to be the owner's user id holds others.
      {"g:4242:rwx", value({user, group, {0x08, 7, 4242}, maskRwx, other}),
       true},
      {"the owner named", value({user, {0x02, 7, 4242}, group, maskRwx, other}),
       false},
      {"u:4343:r-x", value({user, {0x02, 5, 4343}, group, maskRwx, other}),
       false},
      {"the mask takes write away",
       value({user, {0x02, 7, 4343}, group, maskRx, other}), false},
      {"group:: rwx alone", value({user, {0x04, 7, none}, maskRwx, other}),
       false},
      {"cut short", value({user, {0x02, 7, 4343}}).substr(0, 10), true},
      {"another version", otherVersion, true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    const std::string buffer = c.value + c.beyond;
    const std::string_view read(buffer.data(), c.value.size());
    EXPECT_EQ(LinuxAclLetsOthersWrite(read, 4242), c.others) << c.what;
  }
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

// An "everyone" entry that allows only the generic write right, or only
// generic all, as SMB makes from Windows ACLs, lets others place entries:
// the kernel widens those rights when it checks an access.
TEST(TrustTest, GenericRightsOfEveryone) {
  for (uint64_t mask : {darwin::kAclGenericWrite, darwin::kAclGenericAll}) {
    AclRule everyone;
    everyone.changesEntries = darwin::AclMaskChangesEntries(mask);
    EXPECT_TRUE(AclLetsOthersChange({everyone})) << std::hex << mask;
  }
}

}  // namespace
}  // namespace fshelper
