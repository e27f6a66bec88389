#include "fs/disks.h"

#include <optional>
#include <utility>
#include <vector>

#include "disk/disk.h"

namespace fshelper {

void AppendJson(std::string& out, const DiskInfo& d) {
  JsonObject o(out);
  o.member("device", d.Device);
  o.member("freeSize", d.FreeSize);
  o.member("fileSystem", d.Fstype);
  o.member("fullSize", d.FullSize);
  o.member("mount", d.Mountpoint);
  o.member("advancedInfo", d.Opts);
}

size_t JsonSizeHint(const DiskInfo& d) {
  // The keys and punctuation take 90 bytes and the sizes up to 40; names
  // rarely need escapes.
  return 130 + d.Device.size() + d.Fstype.size() + d.Mountpoint.size() +
         d.Opts.size();
}

Error Disks(bool all, Printer& output) {
  Result<PartitionList> parts = PartitionsWithContext(Context{}, all);
  if (parts.err) return parts.err;
  std::optional<std::vector<DiskInfo>> list;
  if (parts.value && !parts.value->empty()) {
    list.emplace();
    list->reserve(parts.value->size());
    for (PartitionStat& p : *parts.value) {
      DiskInfo d;
      // Sizes are looked up by path, so two entries with one mount point
      // get the sizes of whatever the path reaches now. A failed lookup
      // is not an error of the listing.
      Result<UsageStat> u = UsageWithContext(Context{}, p.Mountpoint);
      if (!u.err) {
        d.FreeSize = u.value.Free;
        d.FullSize = u.value.Total;
      }
      d.Device = std::move(p.Device);
      d.Fstype = std::move(p.Fstype);
      d.Mountpoint = std::move(p.Mountpoint);
      d.Opts = std::move(p.Opts);
      list->push_back(std::move(d));
    }
  }
  // The emptied records would otherwise stay until the end, next to the
  // JSON text, which is about as large.
  parts.value.reset();
  return output.Json(list);
}

}  // namespace fshelper
