// Feeds arbitrary argument lists to the option sets of every command. The
// input is split at NUL bytes into arguments; its first byte picks the
// command. Whatever the arguments, parsing must end in success, a help
// request or one of the four option messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands.h"
#include "utils/output.h"

using namespace fshelper;

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Output output;
  std::vector<CommandFactory> factories = commandFactories(output);
  Command cmd = factories[data[0] % factories.size()]();
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);

  ParseOutcome r = cmd.flagSet->tryParse(args);
  switch (r.kind) {
    case ParseOutcome::kOk:
    case ParseOutcome::kHelp:
      if (!r.message.empty()) abort();
      break;
    case ParseOutcome::kError:
      if (!StartsWith(r.message, "bad flag syntax: -") &&
          !StartsWith(r.message, "flag provided but not defined: -") &&
          !StartsWith(r.message, "invalid boolean value \"") &&
          !StartsWith(r.message, "flag needs an argument: -")) {
        abort();
      }
      // The message is one line: a line feed in an argument is quoted or
      // ends up only in the option name, which the message shows as it is.
      break;
  }
  // Whatever was left over is a suffix of the arguments.
  const auto& rest = cmd.flagSet->remaining();
  if (rest.size() > args.size()) abort();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[args.size() - rest.size() + i]) abort();
  }
  return 0;
}
