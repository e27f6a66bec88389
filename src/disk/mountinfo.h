// Parsing of the Linux mount table, /proc/self/mountinfo. It is plain text
// processing, built on every platform so that it is tested everywhere.
#ifndef FSHELPER_DISK_MOUNTINFO_H_
#define FSHELPER_DISK_MOUNTINFO_H_

#include <string_view>

#include "disk/disk.h"

namespace fshelper {

// Fills *out from one line of the table, without its line break: Device is
// the mount source, Mountpoint the mount point and Fstype the file-system
// type, each with the kernel's octal escapes decoded; Opts is the option
// text of the flags found in the per-mount and the super options. Returns
// false, with *out unspecified, for a line that lacks a field or the "-"
// that ends the optional fields.
bool ParseMountinfoLine(std::string_view line, PartitionStat* out);

// Every well-formed line of a whole table, in order. Malformed lines are
// skipped. The list is absent when no line is well formed.
PartitionList ParseMountinfo(std::string_view text);

}  // namespace fshelper

#endif  // FSHELPER_DISK_MOUNTINFO_H_
