// The command table and the dispatcher.
#ifndef FSHELPER_COMMANDS_H_
#define FSHELPER_COMMANDS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"
#include "options.h"
#include "utils/output.h"

namespace fshelper {

struct Command {
  std::string description;
  // The command's options; its name is the command's name.
  std::shared_ptr<OptionSet> flagSet;
  std::function<Error(const std::vector<std::string>& args)> run;
};

using CommandFactory = std::function<Command()>;

// The factories of fs.disks, fs.ensureDirWritable and fs.usage, in the order
// of the help listing. The query commands print through output.
std::vector<CommandFactory> commandFactories(Printer& output);

// The help listing for a program invoked as argv0.
std::string helpListing(std::string_view argv0,
                        const std::vector<Command>& commands);

// Builds every command, runs the one named commandStr with args, or writes
// the help listing when none is named so. Returns when the command
// succeeded; a failed command ends the process with status 2 after writing
// "panic: " and the error's text to standard error.
void execCommands(const std::vector<CommandFactory>& factories,
                  const std::string& commandStr,
                  const std::vector<std::string>& args, std::string_view argv0);

// Ends the process with status 2 after writing "panic: " and the error's
// text to standard error, then, for people, what failed and the causes
// that the error wraps.
[[noreturn]] void exitWithError(const Error& err, std::string_view what);

}  // namespace fshelper

#endif  // FSHELPER_COMMANDS_H_
