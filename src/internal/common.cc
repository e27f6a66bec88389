/*
 * Finds the text of a padded field with two scans, neither of which goes past n.
 */
#include "internal/common.h"

#include <cstring>

namespace fshelper {

std::string ByteToString(const unsigned char* field, size_t n) {
  size_t start = 0;
  while (start < n && field[start] == 0) ++start;
  // With NULs only, start equals n, so this searches zero bytes.
  const void* nul = std::memchr(field + start, 0, n - start);
  size_t end =
      nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - field)
          : n;
  return std::string(reinterpret_cast<const char*>(field) + start, end - start);
}

}  // namespace fshelper
