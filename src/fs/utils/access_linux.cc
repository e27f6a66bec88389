// Linux reads the account file alone.
#include "fs/utils/access_unix.h"
