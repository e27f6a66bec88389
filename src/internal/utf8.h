// UTF-8 decoding by RFC 3629 and the printable-character test used when
// quoting texts in messages.
#ifndef FSHELPER_INTERNAL_UTF8_H_
#define FSHELPER_INTERNAL_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fshelper {

// Decodes the well-formed UTF-8 sequence that starts at s[i] into *cp and
// returns its length in bytes (1 to 4). Returns 0 when s[i] does not begin a
// complete shortest-form sequence of a code point outside the surrogates and
// not above U+10FFFF.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp);

// Whether a code point is a letter, mark, number, punctuation or symbol, or
// the ASCII space.
bool IsPrint(uint32_t cp);

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_UTF8_H_
