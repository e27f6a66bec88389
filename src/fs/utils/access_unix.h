// Account lookup and ownership hand-over.
#ifndef FSHELPER_FS_UTILS_ACCESS_UNIX_H_
#define FSHELPER_FS_UTILS_ACCESS_UNIX_H_

#endif  // FSHELPER_FS_UTILS_ACCESS_UNIX_H_
