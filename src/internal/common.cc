#include "internal/common.h"
