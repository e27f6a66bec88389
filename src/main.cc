#include <string>
#include <vector>

#include "commands.h"
#include "utils/output.h"

int main(int argc, char** argv) {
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
