// Parses arbitrary text as a Linux mount table. Every entry must come from
// one line, and its option text must be one that the flag bits can give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "disk/mountinfo.h"

using namespace fshelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PartitionList list = ParseMountinfo(text);
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (list) {
    if (list->empty() || list->size() > lines) abort();
    for (const PartitionStat& p : *list) {
      std::string_view opts = p.Opts;
      if (opts.substr(0, 2) != "ro" && opts.substr(0, 2) != "rw") abort();
      if (opts.find(' ') != std::string_view::npos || opts.back() == ',') {
        abort();
      }
      // Only the flags that Linux has can appear.
      if (opts.find("union") != std::string_view::npos ||
          opts.find("journaled") != std::string_view::npos) {
        abort();
      }
    }
  }
  return 0;
}
