// The macOS mount-table enumeration, written against a getfsstat function so
// that it runs, and is tested, on every platform.
#ifndef FSHELPER_DISK_DISK_DARWIN_H_
#define FSHELPER_DISK_DISK_DARWIN_H_

#endif  // FSHELPER_DISK_DISK_DARWIN_H_
