// The system account database, asked only on macOS.
#include "fs/utils/access_unix.h"
