#include <string>
#include <vector>

#include "commands.h"
#include "utils/output.h"

// The version for what(1) and strings(1), so that a bare copy of the binary
// still tells which release it is. The program never reads it: "used" keeps
// the compiler from dropping it, and main() takes its address because the
// linker of the macOS cross build drops unreferenced data all the same.
[[gnu::used]] static const char kWhat[] = "@(#)fshelper " FSHELPER_VERSION;

int main(int argc, char** argv) {
  asm volatile("" : : "r"(kWhat));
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
