// Parsing of the Linux mount table, /proc/self/mountinfo.
#ifndef FSHELPER_DISK_MOUNTINFO_H_
#define FSHELPER_DISK_MOUNTINFO_H_

#endif  // FSHELPER_DISK_MOUNTINFO_H_
