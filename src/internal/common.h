// Helpers shared by the platform layers.
#ifndef FSHELPER_INTERNAL_COMMON_H_
#define FSHELPER_INTERNAL_COMMON_H_

#include <cstddef>
#include <string>

namespace fshelper {

// The text of a fixed-size, NUL-padded name field of a system record. NUL
// bytes at the start are skipped, and the text ends at the next NUL byte or
// at the end of the field; the bytes in between are copied as they are. A
// field of NUL bytes only yields the empty text.
std::string ByteToString(const unsigned char* field, size_t n);

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_COMMON_H_
