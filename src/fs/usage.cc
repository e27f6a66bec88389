/*
 * Turns a disk usage query for a path into JSON output.
 */
#include "fs/usage.h"

#include "disk/disk.h"

namespace fshelper {

void AppendJson(std::string& out, const UsageInfo& u) {
  JsonObject o(out);
  o.member("freeSize", u.FreeSize);
  o.member("fullSize", u.FullSize);
}

Error Usage(std::string_view dirPath, Printer& output) {
  Result<UsageStat> r = UsageWithContext(Context{}, dirPath);
  if (r.err) return r.err;
  // Filled by position, so the order must match UsageInfo's fields: free, then full.
  return output.Json(UsageInfo{r.value.Free, r.value.Total});
}

}  // namespace fshelper
