// Parses arbitrary bytes as one line of the account file. An accepted entry
// has a usable login and a user id that converts, to the same value that
// std::from_chars gives.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fs/utils/access_unix.h"

using namespace fshelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  AccountEntry e;
  if (!ParseAccountLine(line, &e)) return 0;
  if (e.login.empty() || e.login[0] == '+' || e.login[0] == '-') abort();
  if (e.login.find(':') != std::string::npos) abort();
  Result<int64_t> id = ParseId(e.uid);
  if (id.err) abort();
  std::string_view uid = e.uid;
  if (uid[0] == '+') uid.remove_prefix(1);
  int64_t want = 0;
  auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), want);
  if (ec != std::errc() || end != uid.data() + uid.size()) abort();
  if (want != id.value) abort();
  return 0;
}
