/*
 * Turns a path into byte sizes: the block counts from SysStatfs are each multiplied by their unit,
 * and a failure is passed on unchanged.
 */
#include <cerrno>
#include <limits>

#include "disk/disk.h"
#include "disk/disk_sys.h"

namespace fshelper {

namespace {

uint64_t ClampedProduct(uint64_t a, uint64_t b) {
  uint64_t p;
  // Plain unsigned multiplication would wrap an oversized product to a misleadingly small size.
  if (__builtin_mul_overflow(a, b, &p)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return p;
}

}  // namespace

UsageStat UsageFromBlocks(uint64_t blockSize, uint64_t blocks,
                          uint64_t availBlocks) {
  return UsageStat{ClampedProduct(blocks, blockSize),
                   ClampedProduct(availBlocks, blockSize)};
}

Result<UsageStat> UsageWithContext(const Context&, std::string_view path) {
  // statfs would stop at the NUL and answer for a shorter path.
  if (path.find('\0') != std::string_view::npos) {
    return {{}, Error::Errno(EINVAL)};
  }
  std::string cpath(path);
  StatfsBlocks b;
  if (Error err = SysStatfs(cpath.c_str(), &b)) return {{}, err};
  return {UsageFromBlocks(b.blockSize, b.blocks, b.availBlocks), Error()};
}

}  // namespace fshelper
