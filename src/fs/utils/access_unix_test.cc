#include "fs/utils/access_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fs/ensure.h"
#include "fs/utils/dirwalk_fake_test.h"

namespace fshelper {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "access_test.XXXXXX")
            .string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
};

// Knows one login that no fixture file lists, and fails for another as a
// directory service that does not answer.
SystemAccount fakeSystem(std::string_view name) {
  if (name == "dsuser") return {777, Error()};
  if (name == "dsdown") return {std::nullopt, Error::Errno(EIO)};
  return {std::nullopt, Error()};
}

AccountSources fixtureSources(const std::string& file, uid_t uid,
                              const char* user, const char* home) {
  std::map<std::string, const char*> env;
  if (user != nullptr) env["USER"] = user;
  if (home != nullptr) env["HOME"] = home;
  return AccountSources{file, [uid] { return uid; },
                        [env](const char* name) -> const char* {
                          auto it = env.find(name);
                          return it == env.end() ? nullptr : it->second;
                        },
                        fakeSystem};
}

TEST(ParseIdTest, SignedDecimalOnly) {
  struct {
    const char* text;
    int64_t value;  // -1 with an error
    const char* error;
  } cases[] = {
      {"0", 0, ""},
      {"501", 501, ""},
      {"0501", 501, ""},
      {"+7", 7, ""},
      {"-2", -2, ""},
      {"-0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", -1,
       "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", -1,
       "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999", -1,
       "parsing \"99999999999999999999\": value out of range"},
      {"", -1, "parsing \"\": invalid syntax"},
      {"+", -1, "parsing \"+\": invalid syntax"},
      {"+-1", -1, "parsing \"+-1\": invalid syntax"},
      {" 1", -1, "parsing \" 1\": invalid syntax"},
      {"1 ", -1, "parsing \"1 \": invalid syntax"},
      {"0x10", -1, "parsing \"0x10\": invalid syntax"},
      {"1_000", -1, "parsing \"1_000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Result<int64_t> r = ParseId(c.text);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.err.text(), c.error) << c.text;
  }
  // Only the view is read, not what follows it in memory.
  const std::string_view empty("+99999999999999999999", 0);
  EXPECT_EQ(ParseId(empty).err.text(), "parsing \"\": invalid syntax");
}

TEST(GetUidByLoginTest, AccountFileAndRunningLogin) {
  const std::string kLongComment(1 << 20, 'c');
  // The running process has uid 4242 unless a case says otherwise. "$F"
  // stands for the fixture file's path; a null file means it is missing.
  struct Case {
    const char* name;
    const char* file;
    const char* login;
    int64_t uid;  // -1 with an error
    const char* error;
    uid_t processUid = 4242;
    const char* user = nullptr;
    const char* home = nullptr;
  };
  const std::string longEntry = "builder:x:501:20:" + kLongComment + ":/h:\n";
  const std::string longComment = "#" + kLongComment + "\nbuilder:x:7:7:::\n";
  const Case cases[] = {
      {"plain", "root:*:0:0::/:/bin/sh\nbuilder:x:501:20::/h:/bin/sh\n",
       "builder", 501, ""},
      {"case differs", "Builder:x:501:20::/h:/bin/sh\n", "builder", -1,
       "user builder not found. user: unknown user builder"},
      {"first of two wins", "builder:x:501:20:::\nbuilder:x:502:20:::\n",
       "builder", 501, ""},
      {"uid -2", "nobody:*:-2:-2::/var/empty:/usr/bin/false\n", "nobody", -2,
       ""},
      {"uid with plus", "builder:x:+5:5:::\n", "builder", 5, ""},
      {"uid with leading zero", "builder:x:0501:20:::\n", "builder", 501, ""},
      {"five colons", "builder:x:501:20::/h\n", "builder", -1,
       "user builder not found. user: unknown user builder"},
      {"seventh field keeps colons", "builder:x:501:20:c:/h:/bin/sh:x:y\n",
       "builder", 501, ""},
      {"plus and minus logins",
       "+builder:x:1:1:::\n-builder:x:2:2:::\n+:::::\nbuilder:x:3:3:::\n",
       "builder", 3, ""},
      {"plus login never matches", "+builder:x:1:1:::\n", "+builder", -1,
       "user +builder not found. user: unknown user +builder"},
      {"empty login never matches", ":x:7:7:::\n", "", -1,
       "user  not found. user: unknown user "},
      {"uid not a number", "builder:x:5a:1:::\nbuilder:x:6:1:::\n", "builder",
       6, ""},
      {"gid not a number", "builder:x:5:g:::\nbuilder:x:6:1:::\n", "builder", 6,
       ""},
      {"uid out of range", "builder:x:9223372036854775808:1:::\n", "builder",
       -1, "user builder not found. user: unknown user builder"},
      {"comments", "#builder:x:1:1:::\n  # builder:x:2:2:::\nbuilder:x:3:3:::",
       "builder", 3, ""},
      {"blank and padded lines",
       "\n\n \t\n  \tbuilder:x:5:5::/h:/bin/sh \t\r\n", "builder", 5, ""},
      {"every kind of white space before", "\v\f\r\v \tbuilder:x:5:5:::\n",
       "builder", 5, ""},
      {"padding inside the login stays", " builder :x:5:5:::\n", "builder", -1,
       "user builder not found. user: unknown user builder"},
      {"last line without line feed", "a:x:1:1:::\nbuilder:x:9:9:::", "builder",
       9, ""},
      {"long entry", longEntry.c_str(), "builder", 501, ""},
      {"long comment before", longComment.c_str(), "builder", 7, ""},
      {"empty file", "", "builder", -1,
       "user builder not found. user: unknown user builder"},
      {"missing file", nullptr, "builder", -1,
       "user builder not found. open $F: no such file or directory"},

      // The running login.
      {"running login from the file", "me:x:4242:1:::\n", "me", 4242, ""},
      {"running uid absent, USER and HOME set", "root:x:0:0:::\n", "ghost",
       4242, "", 4242, "ghost", "/home/ghost"},
      {"USER beats a later entry", "builder:x:501:20:::\n", "builder", 4242, "",
       4242, "builder", "/h"},
      {"HOME unset", "root:x:0:0:::\n", "ghost", -1,
       "user ghost not found. user: unknown user ghost", 4242, "ghost"},
      {"HOME empty", "root:x:0:0:::\n", "ghost", -1,
       "user ghost not found. user: unknown user ghost", 4242, "ghost", ""},
      {"USER empty", "root:x:0:0:::\n", "", -1,
       "user  not found. user: unknown user ", 4242, "", "/h"},
      {"USER ignored when the uid is listed", "me:x:4242:1:::\n", "ghost", -1,
       "user ghost not found. user: unknown user ghost", 4242, "ghost", "/h"},
      {"a comment lists no uid", "#me:x:4242:1:::\n", "ghost", 4242, "", 4242,
       "ghost", "/h"},
      {"uid text compared exactly", "fileme:x:0501:1:::\n", "envme", 501, "",
       501, "envme", "/h"},
      {"missing file, USER is the name", nullptr, "ghost", 4242, "", 4242,
       "ghost", "/h"},
      {"missing file, another name", nullptr, "builder", -1,
       "user builder not found. open $F: no such file or directory", 4242,
       "ghost", "/h"},

      // The system database, asked last.
      {"system database", "root:x:0:0:::\n", "dsuser", 777, ""},
      {"file before system database", "dsuser:x:12:12:::\n", "dsuser", 12, ""},
      {"running login before system database", "root:x:0:0:::\n", "dsuser",
       4242, "", 4242, "dsuser", "/h"},
      {"file error not passed to system database", nullptr, "dsuser", -1,
       "user dsuser not found. open $F: no such file or directory"},
      {"system database fails", "root:x:0:0:::\n", "dsdown", -1,
       "user dsdown not found. input/output error"},
      {"file before failing system database", "dsdown:x:12:12:::\n", "dsdown",
       12, ""},
      {"running login before failing system database", "root:x:0:0:::\n",
       "dsdown", 4242, "", 4242, "dsdown", "/h"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string file = dir.path() + "/passwd";
    std::filesystem::remove(file);
    if (c.file != nullptr) dir.file("passwd", c.file);
    std::string error = c.error;
    if (size_t at = error.find("$F"); at != std::string::npos) {
      error.replace(at, 2, file);
    }
    Result<int64_t> r = getUidByLogin(
        c.login, fixtureSources(file, c.processUid, c.user, c.home));
    EXPECT_EQ(r.value, c.uid) << c.name;
    EXPECT_EQ(r.err.text(), error) << c.name;
  }
}

TEST(GetUidByLoginTest, UnreadableFile) {
  TempDir dir;
  // A directory opens but cannot be read.
  Result<int64_t> r = getUidByLogin(
      "builder", fixtureSources(dir.path(), 4242, nullptr, nullptr));
  EXPECT_EQ(r.value, -1);
  EXPECT_EQ(r.err.text(),
            "user builder not found. read " + dir.path() + ": is a directory");
  EXPECT_EQ(r.err.cause().text(), "read " + dir.path() + ": is a directory");
}

// A process started with its standard input closed gets descriptor 0 from
// its first open, and errno keeps whatever an earlier call left there (here
// EINTR): neither is a failed call, so the file is read once and closed, and
// a hand-over that succeeded is not repeated.
TEST(GetUidByLoginTest, DescriptorZeroAndStaleErrno) {
  TempDir dir;
  const std::string passwd =
      dir.file("passwd", "me:x:" + std::to_string(::geteuid()) + ":1:::\n");
  AccountSources sources = fixtureSources(passwd, 4242, nullptr, nullptr);
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  errno = EINTR;
  Result<int64_t> r = getUidByLogin("me", sources);
  const bool zeroLeftOpen = ::fcntl(0, F_GETFD) != -1;
  ASSERT_EQ(::dup2(saved, 0), 0);
  ::close(saved);
  EXPECT_EQ(r.value, static_cast<int64_t>(::geteuid()));
  EXPECT_FALSE(r.err) << r.err.text();
  EXPECT_FALSE(zeroLeftOpen);

  // Handed to its own owner, which any account may do.
  std::string sub = dir.path() + "/d";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  errno = EINTR;
  EXPECT_FALSE(GrantWriteAccess(sub, "me", sources));
}

TEST(GrantWriteAccessTest, FailuresNameThePath) {
  TempDir dir;
  std::string passwd =
      dir.file("passwd", "builder:x:501:20:::\nadmin:x:0:0:::\n");
  AccountSources sources = fixtureSources(passwd, 4242, nullptr, nullptr);
  std::string missing = dir.path() + "/missing";
  EXPECT_EQ(GrantWriteAccess(missing, "builder", sources).text(),
            "chown " + missing + ": no such file or directory");
  // The lookup comes first: an unknown user leaves even a missing path
  // untried.
  EXPECT_EQ(GrantWriteAccess(missing, "ghost", sources).text(),
            "user ghost not found. user: unknown user ghost");
  if (::geteuid() != 0) {
    EXPECT_EQ(GrantWriteAccess(dir.path(), "admin", sources).text(),
              "chown " + dir.path() + ": operation not permitted");
  }
}

TEST(GrantWriteAccessTest, NegativeUidReachesChownUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  std::string passwd = dir.file(
      "passwd", "nobody:*:-2:-2::/var/empty:/usr/bin/false\nminus:x:-1:1:::\n");
  AccountSources sources = fixtureSources(passwd, 4242, nullptr, nullptr);
  std::string sub = dir.path() + "/d";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(::chown(sub.c_str(), 0, 4343), 0);

  EXPECT_FALSE(GrantWriteAccess(sub, "nobody", sources));
  struct stat st;
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(-2));
  EXPECT_EQ(st.st_gid, 4343u);

  // -1 asks the system to leave the owner as it is.
  EXPECT_FALSE(GrantWriteAccess(sub, "minus", sources));
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(-2));
}

TEST(GrantWriteAccessTest, UidBeyondTheSystemRangeIsRefused) {
  TempDir dir;
  std::string passwd = dir.file("passwd",
                                "wide:x:4294967296:1:::\n"
                                "low:x:-4294967296:1:::\n"
                                "big:x:4294967297:4294967297::/:/bin/false\n"
                                "top:x:4294967295:1:::\n");
  AccountSources sources = fixtureSources(passwd, 4242, nullptr, nullptr);
  std::string sub = dir.path() + "/d";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  struct stat before;
  ASSERT_EQ(::stat(sub.c_str(), &before), 0);
  // The hand-over of a run with root's powers, on the walk's descriptors,
  // with this platform's calls and with calls that behave as macOS's do:
  // the account is looked up there on its own, before the walk.
  TestWalkSys platform(TestWalkSys::Calls::kPlatform);
  TestWalkSys darwin(TestWalkSys::Calls::kDarwin);
  auto walked = [&](TestWalkSys* sys) {
    return [sys, &sub, &sources](const char* name) {
      EnsureHooks hooks;
      hooks.privileged = [] { return true; };
      hooks.sys = sys;
      return EnsureDirWritable(sub, name, sources, hooks);
    };
  };
  const std::pair<const char*, std::function<Error(const char*)>> ways[] = {
      {"plain",
       [&](const char* name) { return GrantWriteAccess(sub, name, sources); }},
      {"walk", walked(&platform)},
      {"walk with macOS calls", walked(&darwin)},
  };
  // Cut to 32 bits these would be user 0, or user 1 (daemon on most
  // systems); they must not reach the system.
  for (const auto& [way, grant] : ways) {
    for (const char* name : {"wide", "low", "big"}) {
      EXPECT_EQ(grant(name).text(), "chown " + sub + ": invalid argument")
          << name << ", " << way;
      struct stat after;
      ASSERT_EQ(::stat(sub.c_str(), &after), 0);
      EXPECT_EQ(after.st_uid, before.st_uid) << name << ", " << way;
    }
  }
  // The largest id that fits is passed on (and means "leave it" to chown).
  EXPECT_FALSE(GrantWriteAccess(sub, "top", sources));
}

TEST(SystemAccountLookupTest, UnknownNamesAreNone) {
  for (std::string_view name : {std::string_view("no-such-user-4f1c"),
                                // Cut at the NUL, this would be the name of an
                                // account on every system.
                                std::string_view("root\0x", 6)}) {
    SystemAccount r = SystemAccountLookup(name);
    EXPECT_EQ(r.value, std::nullopt) << name;
    EXPECT_FALSE(r.err) << name;
  }
}

TEST(LookupPasswdTest, DecodesTheAnswer) {
  constexpr size_t kMax = size_t{1} << 20;
  struct Case {
    const char* name;
    const char* login;  // the entry the fake finds, or none
    int err;            // what the fake returns once the buffer fits
    size_t needs;       // smaller buffers get ERANGE
    int interrupts;     // EINTR before the answer
    int64_t uid;        // -1: no account
    const char* error;
  };
  const Case cases[] = {
      {"found", "builder", 0, 0, 0, 501, ""},
      {"not there", nullptr, 0, 0, 0, -1, ""},
      {"not there, ENOENT", nullptr, ENOENT, 0, 0, -1, ""},
      {"not there, ESRCH", nullptr, ESRCH, 0, 0, -1, ""},
      {"another case", "Builder", 0, 0, 0, -1, ""},
      {"a full name answers", "builder2", 0, 0, 0, -1, ""},
      {"service fails", nullptr, EIO, 0, 0, -1, "input/output error"},
      {"no memory", nullptr, ENOMEM, 0, 0, -1, "cannot allocate memory"},
      {"other error", nullptr, EPERM, 0, 0, -1, "operation not permitted"},
      {"interrupted", "builder", 0, 0, 3, 501, ""},
      {"grows the buffer", "builder", 0, 200000, 0, 501, ""},
      {"grows to the largest buffer", "builder", 0, kMax, 0, 501, ""},
      {"needs more than the largest buffer", "builder", 0, kMax + 1, 0, -1,
       "errno 34"},
  };
  for (const Case& c : cases) {
    int interrupts = c.interrupts;
    size_t largest = 0;
    struct passwd entry {};
    std::string login = c.login != nullptr ? c.login : "";
    entry.pw_name = login.data();
    entry.pw_uid = 501;
    PasswdByName fake = [&](const char* name, struct passwd* pw, char*,
                            size_t size, struct passwd** out) {
      EXPECT_STREQ(name, "builder") << c.name;
      largest = std::max(largest, size);
      *out = nullptr;
      if (interrupts > 0) {
        --interrupts;
        return EINTR;
      }
      if (size < c.needs) return ERANGE;
      if (c.login != nullptr) {
        *pw = entry;
        *out = pw;
      }
      return c.err;
    };
    SystemAccount r = LookupPasswd("builder", fake);
    EXPECT_EQ(r.value.value_or(-1), c.uid) << c.name;
    EXPECT_EQ(r.err.text(), c.error) << c.name;
    EXPECT_LE(largest, kMax) << c.name;
    EXPECT_GE(largest, std::min(c.needs, kMax)) << c.name;
  }
  // A NUL would cut the name short; the system is not asked.
  bool asked = false;
  SystemAccount r = LookupPasswd(
      std::string_view("root\0x", 6),
      [&asked](const char*, struct passwd*, char*, size_t, struct passwd**) {
        asked = true;
        return 0;
      });
  EXPECT_FALSE(asked);
  EXPECT_EQ(r.value, std::nullopt);
  EXPECT_FALSE(r.err);
}

// The private group of the account that a root run hands a directory to:
// its primary group, when the group bearing that id first in the group file
// is named as the account is. An account that the file does not list has
// none (here the fake system database knows dsuser).
TEST(PrivateGroupTest, ReadWhereTheAccountIsRead) {
  TempDir dir;
  const std::string passwd = dir.file("passwd",
                                      "builder:x:4242:4242::/h:/bin/sh\n"
                                      "staffer:x:501:20::/h:/bin/sh\n"
                                      "renamed:x:4343:4343::/h:/bin/sh\n"
                                      "big:x:4444:4294967296::/h:/bin/sh\n"
                                      "signed:x:4545:-2::/h:/bin/sh\n"
                                      "second:x:4646:4646::/h:/bin/sh\n"
                                      "crew:x:4747:4747::/h:/bin/sh\n"
                                      "shared:x:4848:4848::/h:/bin/sh\n"
                                      "sibling:x:4949:4949::/h:/bin/sh\n"
                                      "sibling2:x:5050:4949::/h:/bin/sh\n"
                                      "gsmember:x:5151:5151::/h:/bin/sh\n"
                                      "gsadmin:x:5252:5252::/h:/bin/sh\n"
                                      "gspass:x:5353:5353::/h:/bin/sh\n"
                                      "gslocked:x:5454:5454::/h:/bin/sh\n"
                                      "grpass:x:5555:5555::/h:/bin/sh\n"
                                      "pair:x:5656:5656::/h:/bin/sh\n"
                                      "prefix:x:5757:5757::/h:/bin/sh\n"
                                      "whole:x:5858:5858::/h:/bin/sh\n"
                                      "twice:x:5959:5959::/h:/bin/sh\n"
                                      "gspair:x:6060:6060::/h:/bin/sh\n"
                                      "gsprefix:x:6161:6161::/h:/bin/sh\n"
                                      "gsadmpair:x:6262:6262::/h:/bin/sh\n"
                                      "gsadmprefix:x:6363:6363::/h:/bin/sh\n"
                                      "nopass:x:6464:6464::/h:/bin/sh\n"
                                      "padded:x:6565:6565::/h:/bin/sh\n"
                                      "hashed:x:6666:6666::/h:/bin/sh\n"
                                      "plussed:x:6767:6767::/h:/bin/sh\n"
                                      "minused:x:6868:6868::/h:/bin/sh\n"
                                      "unnamed:x:6969:6969::/h:/bin/sh\n");
  const std::string group = dir.file("group",
                                     "# comment\n"
                                     "\n"
                                     "+builder:*:4343:\n"
                                     "short:4646\n"
                                     "dev:*:4343:renamed\n"
                                     "renamed:*:4343:\n"
                                     "  builder:*:4242:\n"
                                     "staff:*:20:root,staffer\n"
                                     "nogroup:*:4294967294:\n"
                                     "dev2:*:4646:\n"
                                     "second:*:4646:\n"
                                     "crew:*:4747:crew\n"
                                     "shared:*:4848:crew\n"
                                     "sibling:*:4949:\n"
                                     "twice:*:5959:\n"
                                     "gsmember:x:5151:\n"
                                     "gsadmin:x:5252:\n"
                                     "gspass:x:5353:\n"
                                     "gslocked:x:5454:\n"
                                     "grpass:$6$salt$hash:5555:\n"
                                     "pair:*:5656:pair,other\n"
                                     "prefix:*:5757:prefixed\n"
                                     "whole:*:5858:who\n"
                                     "twice:*:5959:\n"
                                     "gspair:x:6060:\n"
                                     "gsprefix:x:6161:\n"
                                     "gsadmpair:x:6262:\n"
                                     "gsadmprefix:x:6363:\n"
                                     "nopass::6464:\n"
                                     "padded:*:6565:padded \t\v\f\r\n"
                                     "#hashed:*:6666:intruder\n"
                                     "hashed:*:6666:\n"
                                     "plussed:*:6767:\n"
                                     "+plussed:*:6767:intruder\n"
                                     "minused:*:6868:\n"
                                     "-minused:*:6868:intruder\n"
                                     "unnamed:*:6969:\n"
                                     ":*:6969:intruder\n");
  // As newgrp(1) reads it.
  const std::string gshadow = dir.file("gshadow",
                                       "builder:!::\n"
                                       "crew:!::crew\n"
                                       "gsmember:!::intruder\n"
                                       "gsadmin:!:intruder:\n"
                                       "gspass:$6$salt$hash::\n"
                                       "gslocked:!$6$salt$hash:gslocked:\n"
                                       "gspair:!::gspair,intruder\n"
                                       "gsprefix:!::gsprefixed\n"
                                       "gsadmpair:!:gsadmpair,intruder:\n"
                                       "gsadmprefix:!:gsadmprefixed:\n");
  struct Case {
    const char* login;
    std::optional<gid_t> want;
    uid_t processUid = 0;
    const char* user = nullptr;
    const char* groupFile = nullptr;   // null: the fixture
    const char* shadowFile = nullptr;  // null: the fixture
  } cases[] = {
      {"builder", 4242},
      // The shared group of every local account on macOS.
      {"staffer", std::nullopt},
      // Another group has the same id: here the first, or a later one.
      {"renamed", std::nullopt},
      {"second", std::nullopt},
      // The account itself listed as a member; another member; another
      // account whose primary group it is.
      {"crew", 4747},
      {"shared", std::nullopt},
      {"sibling", std::nullopt},
      // Members are whole names: a list that holds the account's name and
      // another's, or a name that starts with the account's or is cut from
      // it, is others'.
      {"pair", std::nullopt},
      {"prefix", std::nullopt},
      {"whole", std::nullopt},
      // The group's own line twice: two groups with its id, however alike.
      {"twice", std::nullopt},
      // An id that does not fit a group id, and -2, which does.
      {"big", std::nullopt},
      {"signed", std::nullopt},
      // The running account, found in the file by its user id.
      {"builder", 4242, 4242},
      // The running account that only its environment names, and an
      // account that only the system's database knows: no file names
      // their primary group, so they have none.
      {"someone", std::nullopt, 9999, "someone"},
      {"dsuser", std::nullopt},
      // No group file: no private group, and no error either.
      {"builder", std::nullopt, 0, nullptr, "/nonexistent/group"},
      // The shadow group file lets another account in as a member, as an
      // administrator who may add itself, or by a password; or the group
      // file's own password does. A locked password and the account as
      // its own administrator let no one else in.
      {"gsmember", std::nullopt},
      {"gsadmin", std::nullopt},
      {"gspass", std::nullopt},
      {"grpass", std::nullopt},
      {"gslocked", 5454},
      // An empty password lets no one in who is not a member; white space
      // at the end of a line is not part of its last member.
      {"nopass", 6464},
      {"padded", 6565},
      // initgroups(3) gives the members of every line their group at login,
      // also of one that starts with "#", "+" or "-" or has no name: such a
      // line with the group's id is another group with that id.
      {"hashed", std::nullopt},
      {"plussed", std::nullopt},
      {"minused", std::nullopt},
      {"unnamed", std::nullopt},
      // The same whole names among the shadow group file's members and
      // administrators.
      {"gspair", std::nullopt},
      {"gsprefix", std::nullopt},
      {"gsadmpair", std::nullopt},
      {"gsadmprefix", std::nullopt},
      // No shadow group file says nothing more; one that cannot be read
      // (here a directory) might have.
      {"builder", 4242, 0, nullptr, nullptr, "/nonexistent/gshadow"},
      {"builder", std::nullopt, 0, nullptr, nullptr, "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.login) + " as " + std::to_string(c.processUid));
    AccountSources sources = fixtureSources(passwd, c.processUid, c.user, "/h");
    sources.groupFile = c.groupFile != nullptr ? c.groupFile : group;
    sources.groupShadowFile = c.shadowFile != nullptr ? c.shadowFile : gshadow;
    Result<Receiver> r = receiverFor("d", c.login, sources);
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.value.privateGroup, c.want);
  }
  // The account's errors are the hand-over's.
  AccountSources sources = fixtureSources(passwd, 0, nullptr, nullptr);
  sources.groupFile = group;
  EXPECT_EQ(receiverFor("d", "ghost", sources).err.text(),
            "user ghost not found. user: unknown user ghost");
  EXPECT_EQ(receiverFor("d", "builder", sources).value.uid, 4242u);
  // An account file that cannot be read when the members are counted (it
  // was replaced since the account was found) lets nothing be known.
  AccountEntry builder{"builder", "4242", "4242", AccountEntry::From::kFile};
  sources.groupShadowFile = gshadow;
  EXPECT_EQ(privateGroupOf(builder, sources), 4242u);
  sources.file = dir.path() + "/gone";
  EXPECT_EQ(privateGroupOf(builder, sources), std::nullopt);
}

// A shadow group file that may not be read, as only root may read the real
// one, might let anyone in: no private group. A run with root's powers but
// without the capability to read any file (CAP_CHOWN alone) reads it so.
// The lookup runs in a child that, where this test runs as root, takes an
// account's effective id, which on Linux drops root's capabilities too.
TEST(PrivateGroupTest, ShadowGroupFileThatMayNotBeRead) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string passwd =
      dir.file("passwd", "builder:x:4242:4242::/h:/bin/sh\n");
  const std::string group = dir.file("group", "builder:*:4242:\n");
  const std::string gshadow = dir.file("gshadow", "builder:!::\n");
  ASSERT_EQ(::chmod(passwd.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(group.c_str(), 0644), 0);
  AccountSources sources = fixtureSources(passwd, 0, nullptr, "/h");
  sources.groupFile = group;
  sources.groupShadowFile = gshadow;
  // 0 for no private group, 1 for one, 2 and up for a failure.
  auto lookUp = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::geteuid() == 0 && ::seteuid(4242) != 0) ::_exit(2);
      Result<Receiver> r = receiverFor("d", "builder", sources);
      ::_exit(r.err ? 3 : r.value.privateGroup == 4242u ? 1 : 0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(::chmod(gshadow.c_str(), 0644), 0);
  EXPECT_EQ(lookUp(), 1);
  ASSERT_EQ(::chmod(gshadow.c_str(), 0), 0);
  EXPECT_EQ(lookUp(), 0);
}

}  // namespace
}  // namespace fshelper
