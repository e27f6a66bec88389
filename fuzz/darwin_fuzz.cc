// Runs the macOS enumeration against a fake getfsstat that serves records
// made of the input. The first two bytes set the count that the first call
// reports and the number of records that the second call writes; the rest of
// the input, repeated, fills the records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disk/disk_darwin.h"

using namespace fshelper;
using namespace fshelper::darwin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int counted = data[0] % 8;
  const int written = data[1] % 10;
  std::vector<unsigned char> fill(data + 2, data + size);
  if (fill.empty()) fill.push_back(0);

  Getfsstat fake = [&](void* buf, int bufsize, int mode) -> int {
    if (mode != kMntWait) abort();
    if (buf == nullptr) return counted;
    int fits = bufsize / static_cast<int>(kStatfsSize);
    int n = written < fits ? written : fits;
    auto* p = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < static_cast<size_t>(n) * kStatfsSize; ++i) {
      p[i] = fill[i % fill.size()];
    }
    return n;
  };
  Result<PartitionList> r = PartitionsFromGetfsstat(fake);
  if (r.err) abort();
  const int want = counted < written ? counted : written;
  if (want == 0) {
    if (r.value) abort();
    return 0;
  }
  if (!r.value || r.value->size() != static_cast<size_t>(want)) abort();
  for (const PartitionStat& p : *r.value) {
    if (p.Device.size() > kMntfromnameSize ||
        p.Mountpoint.size() > kMntonnameSize ||
        p.Fstype.size() > kFstypenameSize) {
      abort();
    }
    for (const std::string* s : {&p.Device, &p.Mountpoint, &p.Fstype}) {
      if (s->find('\0') != std::string::npos) abort();
    }
    if (p.Opts.compare(0, 2, "ro") != 0 && p.Opts.compare(0, 2, "rw") != 0) {
      abort();
    }
  }
  return 0;
}
