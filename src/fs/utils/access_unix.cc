#include "fs/utils/access_unix.h"
