#include <string>
#include <vector>

#include "commands.h"
#include "fs/utils/privileges.h"
#include "utils/output.h"

// The version for what(1) and strings(1), so that a bare copy of the binary
// still tells which release it is. The program never reads it: "used" keeps
// the compiler from dropping it, and main() takes its address because the
// linker of the macOS cross build drops unreferenced data all the same.
[[gnu::used]] static const char kWhat[] = "@(#)fshelper " FSHELPER_VERSION;

int main(int argc, char** argv) {
  asm volatile("" : : "r"(kWhat));
  // Whatever ids or capabilities an installed copy's file lent it go
  // before anything else, so that whoever may run that copy gains nothing
  // by it: the tool cannot tell who started it, and would do for anyone
  // what the file allows. Only the caller's own powers count.
  if (fshelper::Error err = fshelper::GiveUpLentPowers()) {
    fshelper::exitWithError(err, "start-up");
  }
  fshelper::Output output;
  std::vector<fshelper::CommandFactory> factories =
      fshelper::commandFactories(output);
  std::string command = argc >= 2 ? argv[1] : "";
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.emplace_back(argv[i]);
  // An empty argument vector has no program path to show in the listing.
  fshelper::execCommands(factories, command, args, argc >= 1 ? argv[0] : "");
  return 0;
}
