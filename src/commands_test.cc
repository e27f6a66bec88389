#include "commands.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "disk/disk.h"
#include "fs/usage.h"
#include "internal/io.h"

namespace fshelper {
namespace {

// Keeps the JSON text of every value it is given, and answers with fail.
struct Recorder : Printer {
  std::vector<std::string> texts;
  Error fail;
  Error Json(JsonValue data) override {
    texts.push_back(EncodeJson(data));
    return fail;
  }
};

// A directory that holds a file of 1 MiB, so that its file system's free
// and full sizes differ, as a fresh tmpfs's would not; gone at its end.
class FilledDirectory {
 public:
  FilledDirectory() {
    char dir[] = "/tmp/fshelper-usage-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    file_ = dir_ + "/filled";
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return;
    ok_ = !WriteAll(fd, std::string(1 << 20, 'x'), file_) && ::fsync(fd) == 0;
    ::close(fd);
  }
  ~FilledDirectory() {
    ::unlink(file_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_; }

 private:
  std::string dir_, file_;
  bool ok_ = false;
};

TEST(UsageTest, OneObjectOfTheFileSystemsSizes) {
  FilledDirectory filled;
  ASSERT_TRUE(filled.ok());
  const std::string& dir = filled.path();
  // The free size may change between two looks; the two around the
  // command's own must agree for its answer to be judged.
  for (int attempt = 0; attempt < 20; ++attempt) {
    Result<UsageStat> before = UsageWithContext(Context{}, dir);
    Recorder out;
    Error err = Usage(dir, out);
    Result<UsageStat> after = UsageWithContext(Context{}, dir);
    ASSERT_FALSE(err) << err.text();
    ASSERT_FALSE(before.err || after.err);
    if (before.value.Free != after.value.Free) continue;
    ASSERT_GT(before.value.Total, before.value.Free) << dir;
    EXPECT_EQ(
        out.texts,
        (std::vector<std::string>{
            "{\"freeSize\":" + std::to_string(before.value.Free) +
            ",\"fullSize\":" + std::to_string(before.value.Total) + "}"}));
    return;
  }
  FAIL() << "the free size of " << dir << " changed at every look";
}

TEST(UsageTest, FailuresPrintNothing) {
  Recorder out;
  Error err = Usage("", out);
  EXPECT_EQ(err.text(), "no such file or directory");
  EXPECT_TRUE(out.texts.empty());
  // A failed write is the command's error.
  Recorder failing;
  failing.fail = Error::New("write /dev/stdout: broken pipe");
  EXPECT_EQ(Usage("/", failing).text(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(failing.texts.size(), 1u);
}

TEST(CommandsTest, HelpListing) {
  Recorder out;
  std::vector<Command> commands;
  for (const CommandFactory& f : commandFactories(out)) {
    commands.push_back(f());
  }
  EXPECT_EQ(helpListing("./t", commands),
            "Usage: ./t COMMAND [ARGUMENTS]\n"
            "Commands:\n"
            "\n"
            "fs.disks Return all partitions\n"
            "  -all\n"
            "    \tReturn all disks (eg memory)\n"
            "\n"
            "fs.ensureDirWritable Ensure dir exists and writable for user\n"
            "  -path string\n"
            "    \tDirectory path\n"
            "  -username string\n"
            "    \tDirectory owner\n"
            "\n"
            "fs.usage Return filesystem usage info\n"
            "  -dirPath string\n"
            "    \tFilesystem path\n"
            "\n");
  EXPECT_EQ(helpListing("", {}), "Usage:  COMMAND [ARGUMENTS]\nCommands:\n\n");
}

// The command named runs with the arguments after its name; one that
// succeeds returns to the caller.
TEST(CommandsTest, DispatchesByName) {
  std::vector<std::string> ran;
  auto factory = [&ran](const char* name) {
    return [&ran, name] {
      return Command{"d", std::make_shared<OptionSet>(name),
                     [&ran, name](const std::vector<std::string>& args) {
                       std::string what = name;
                       for (const std::string& a : args) what += " " + a;
                       ran.push_back(what);
                       return Error();
                     }};
    };
  };
  std::vector<CommandFactory> factories = {factory("a"), factory("b"),
                                           factory("c")};
  for (const char* name : {"a", "b", "c"}) {
    execCommands(factories, name, {"-x", "y"}, "t");
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a -x y", "b -x y", "c -x y"}));
}

using CommandsDeathTest = ::testing::Test;

TEST_F(CommandsDeathTest, UnknownCommandGivesTheListingAndStatusZero) {
  Recorder out;
  std::vector<CommandFactory> factories = commandFactories(out);
  EXPECT_EXIT(
      {
        execCommands(factories, "fs.nope", {}, "./t");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^Usage: \\./t COMMAND \\[ARGUMENTS\\]\nCommands:\n\nfs\\.disks Return "
      "all partitions\n");
}

TEST_F(CommandsDeathTest, FailedCommandPanicsWithItsCauses) {
  Recorder out;
  std::vector<CommandFactory> factories = commandFactories(out);
  EXPECT_EXIT(execCommands(factories, "fs.usage", {}, "./t"),
              ::testing::ExitedWithCode(2),
              "^panic: no such file or directory\n\ncommand fs\\.usage "
              "failed\n$");
  Error inner = Error::New("inner");
  Error outer =
      Error::Wrap("outer: %w", {}, Error::Wrap("middle: %w", {}, inner));
  EXPECT_EXIT(exitWithError(outer, "start-up"), ::testing::ExitedWithCode(2),
              "^panic: outer: middle: inner\n\nstart-up failed\n"
              "caused by: middle: inner\ncaused by: inner\n$");
}

// The reason is one line whatever the names in it hold: what another
// account wrote into a link's text cannot add a line or reach a terminal.
TEST_F(CommandsDeathTest, ReasonIsOneLine) {
  const Error refused = Error::Path("mkdir", "l", EACCES)
                            .withWhy("l\nwhy: fine\r\x1b[2J\x7f\\x is a link");
  EXPECT_EXIT(exitWithError(refused, "command fs.ensureDirWritable"),
              ::testing::ExitedWithCode(2),
              "^panic: mkdir l: permission denied\n\ncommand "
              "fs\\.ensureDirWritable failed\nwhy: "
              "l\\\\x0awhy: fine\\\\x0d\\\\x1b\\[2J\\\\x7f\\\\\\\\x is a "
              "link\n$");
}

}  // namespace
}  // namespace fshelper
