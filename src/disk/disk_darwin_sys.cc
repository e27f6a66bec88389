// The binding to the real getfsstat and statfs of macOS.
#include "disk/disk.h"
