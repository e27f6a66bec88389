#include "disk/disk_darwin.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "internal/common.h"

namespace fshelper {

std::string MountOptionsText(uint32_t flags) {
  // The order is part of the output format and is not that of the bit
  // values: nodev comes last.
  static constexpr struct {
    uint32_t bit;
    const char* text;
  } kOptions[] = {
      {kMntSynchronous, ",sync"},
      {kMntNoexec, ",noexec"},
      {kMntNosuid, ",nosuid"},
      {kMntUnion, ",union"},
      {kMntAsync, ",async"},
      {kMntDontbrowse, ",nobrowse"},
      {kMntAutomounted, ",automounted"},
      {kMntJournaled, ",journaled"},
      {kMntMultilabel, ",multilabel"},
      {kMntNoatime, ",noatime"},
      {kMntNodev, ",nodev"},
  };
  std::string text = (flags & kMntRdonly) ? "ro" : "rw";
  for (const auto& o : kOptions) {
    if (flags & o.bit) text += o.text;
  }
  return text;
}

namespace darwin {

PartitionStat DecodeStatfs(const unsigned char* record) {
  uint32_t flags;
  std::memcpy(&flags, record + kFlagsOffset, sizeof flags);
  PartitionStat p;
  p.Opts = MountOptionsText(flags);
  p.Device = ByteToString(record + kMntfromnameOffset, kMntfromnameSize);
  p.Mountpoint = ByteToString(record + kMntonnameOffset, kMntonnameSize);
  p.Fstype = ByteToString(record + kFstypenameOffset, kFstypenameSize);
  return p;
}

Result<PartitionList> PartitionsFromGetfsstat(const Getfsstat& getfsstat) {
  int count = getfsstat(nullptr, 0, kMntWait);
  if (count < 0) return {{}, Error::Errno(errno)};
  // The buffer size is an int. A count whose buffer would not fit in one
  // fails rather than pass a wrapped size; it takes about a million mounts,
  // which no real system comes near.
  if (count > static_cast<int>(INT_MAX / kStatfsSize)) {
    return {{}, Error::Errno(EINVAL)};
  }
  const size_t bytes = static_cast<size_t>(count) * kStatfsSize;
  // Left uninitialized: the system writes every record that is read.
  std::unique_ptr<unsigned char[]> buf;
  if (count > 0) buf.reset(new unsigned char[bytes]);
  int written = getfsstat(buf.get(), static_cast<int>(bytes), kMntWait);
  if (written < 0) return {{}, Error::Errno(errno)};
  // The table may have grown between the two calls; only the records that
  // the buffer was sized for are read.
  const int n = written < count ? written : count;
  if (n == 0) return {};
  PartitionList list(std::in_place);
  list->reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    list->push_back(
        DecodeStatfs(buf.get() + static_cast<size_t>(i) * kStatfsSize));
  }
  return {std::move(list), Error()};
}

}  // namespace darwin
}  // namespace fshelper
