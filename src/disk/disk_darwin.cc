#include "disk/disk.h"

namespace fshelper {

std::string MountOptionsText(uint32_t flags) {
  (void)flags;
  return "rw";
}

}  // namespace fshelper
