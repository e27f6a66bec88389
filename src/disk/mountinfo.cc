#include "disk/mountinfo.h"
