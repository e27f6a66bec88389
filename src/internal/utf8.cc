/*
 * Decodes UTF-8 strictly and looks code points up in a table of printable ranges. The decoder
 * takes the length and the limits of the second byte from the first byte, then shifts in six bits
 * for each further byte.
 */
#include "internal/utf8.h"

#include <algorithm>
#include <iterator>

namespace fshelper {

namespace {

struct Range {
  uint32_t lo, hi;
};

// The binary search in IsPrint needs these ranges sorted and without overlap; both ends are
// inclusive.
constexpr Range kPrintable[] = {
#include "internal/printable_table.inc"
};

inline bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// i must be below s.size(), as s[i] is read at once. *cp is written only on success.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  const size_t n = s.size() - i;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // The second byte's allowed range depends on the first, which rules out
  // overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  uint32_t v;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  // For the bytes E2 82 AC, v goes from 0x2 to 0x82 and then to 0x20AC.
  v = (v << 6) | (b1 & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!IsCont(b)) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  *cp = v;
  return len;
}

bool IsPrint(uint32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  auto it =
      std::upper_bound(std::begin(kPrintable), std::end(kPrintable), cp,
                       [](uint32_t c, const Range& r) { return c < r.lo; });
  // The search finds the first range that starts after cp, so only the one before it can contain
  // cp.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return cp <= it->hi;
}

}  // namespace fshelper
