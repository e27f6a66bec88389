#include "commands.h"

#include <cstdlib>

#include "fs/disks.h"
#include "fs/ensure.h"
#include "fs/usage.h"
#include "internal/io.h"

namespace fshelper {

namespace {

Command disksCommand(Printer& output) {
  auto flags = std::make_shared<OptionSet>("fs.disks");
  bool& all = flags->defineBool("all", false, "Return all disks (eg memory)");
  return Command{"Return all partitions", flags,
                 [flags, &all, &output](const std::vector<std::string>& args) {
                   flags->parse(args);
                   return Disks(all, output);
                 }};
}

Command ensureDirWritableCommand() {
  auto flags = std::make_shared<OptionSet>("fs.ensureDirWritable");
  std::string& path = flags->defineString("path", "", "Directory path");
  std::string& username =
      flags->defineString("username", "", "Directory owner");
  return Command{
      "Ensure dir exists and writable for user", flags,
      [flags, &path, &username](const std::vector<std::string>& args) {
        flags->parse(args);
        return EnsureDirWritable(path, username);
      }};
}

Command usageCommand(Printer& output) {
  auto flags = std::make_shared<OptionSet>("fs.usage");
  std::string& dirPath = flags->defineString("dirPath", "", "Filesystem path");
  return Command{
      "Return filesystem usage info", flags,
      [flags, &dirPath, &output](const std::vector<std::string>& args) {
        flags->parse(args);
        return Usage(dirPath, output);
      }};
}

}  // namespace

std::vector<CommandFactory> commandFactories(Printer& output) {
  return {
      [&output] { return disksCommand(output); },
      [] { return ensureDirWritableCommand(); },
      [&output] { return usageCommand(output); },
  };
}

std::string helpListing(std::string_view argv0,
                        const std::vector<Command>& commands) {
  std::string out = "Usage: ";
  out.append(argv0);
  out += " COMMAND [ARGUMENTS]\nCommands:\n\n";
  for (const Command& c : commands) {
    out += c.flagSet->name() + " " + c.description + "\n";
    out += c.flagSet->optionLines();
    out += "\n";
  }
  return out;
}

void execCommands(const std::vector<CommandFactory>& factories,
                  const std::string& commandStr,
                  const std::vector<std::string>& args,
                  std::string_view argv0) {
  std::vector<Command> commands;
  // The help command reads the list itself, so it sees every command that
  // the loop below adds.
  Command help{"Help", std::make_shared<OptionSet>(""),
               [&commands, argv0](const std::vector<std::string>&) {
                 WriteStderr(helpListing(argv0, commands));
                 return Error();
               }};
  // Reserved up front, so that a pointer to a listed command stays valid.
  commands.reserve(factories.size());
  const Command* active = &help;
  for (const CommandFactory& factory : factories) {
    commands.push_back(factory());
    if (commands.back().flagSet->name() == commandStr) {
      active = &commands.back();
    }
  }
  Error err = active->run(args);
  if (!err) return;
  exitWithError(err, "command " + active->flagSet->name());
}

namespace {

// The reason quotes link texts and names that another account wrote: a
// line feed, a carriage return or a terminal's escape in them must not
// make a line of its own in the trace, forge a second reason or reach the
// reader's terminal. Such bytes, and the backslash that marks them, are
// shown escaped.
std::string escapedForTheTrace(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

void exitWithError(const Error& err, std::string_view what) {
  // The trace after the panic line names what failed and the chain of
  // causes that its error wraps, innermost last; then, where the tool
  // itself refused, why, in the words that its error carries from where
  // the refusal was decided.
  std::string msg = "panic: " + err.text() + "\n\n";
  msg.append(what);
  msg += " failed\n";
  for (Error cause = err.cause(); cause; cause = cause.cause()) {
    msg += "caused by: " + cause.text() + "\n";
  }
  if (!err.why().empty()) msg += "why: " + escapedForTheTrace(err.why()) + "\n";
  WriteStderr(msg);
  std::exit(2);
}

}  // namespace fshelper
