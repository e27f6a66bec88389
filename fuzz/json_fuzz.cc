// Encodes arbitrary bytes as a JSON string and checks the result: valid
// UTF-8, no raw control byte, only the escapes the writer may produce, and
// decoding it gives back the input with each byte that does not begin a
// well-formed UTF-8 sequence replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "utils/output.h"

using namespace fshelper;

namespace {

// The well-formed sequences of RFC 3629 as its table lists them, kept apart
// from the decoder under test so that a fault there cannot hide itself.
// Returns the length of the sequence at s[i], or 0.
size_t WellFormed(std::string_view s, size_t i) {
  static constexpr struct {
    unsigned char lo0, hi0, lo1, hi1;
    size_t len;
  } kRows[] = {
      {0x00, 0x7F, 0, 0, 1},       {0xC2, 0xDF, 0x80, 0xBF, 2},
      {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3},
      {0xF0, 0xF0, 0x90, 0xBF, 4}, {0xF1, 0xF3, 0x80, 0xBF, 4},
      {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  for (const auto& r : kRows) {
    if (b(0) < r.lo0 || b(0) > r.hi0) continue;
    if (r.len == 1) return 1;
    if (s.size() - i < r.len || b(1) < r.lo1 || b(1) > r.hi1) return 0;
    for (size_t k = 2; k < r.len; ++k) {
      if (b(k) < 0x80 || b(k) > 0xBF) return 0;
    }
    return r.len;
  }
  return 0;
}

uint32_t CodePoint(std::string_view s, size_t i, size_t len) {
  static constexpr unsigned char kLead[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  uint32_t cp = static_cast<unsigned char>(s[i]) & kLead[len];
  for (size_t k = 1; k < len; ++k) {
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return cp;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  abort();  // upper-case or other digits are never written
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string json;
  AppendJson(json, in);

  if (json.size() < 2 || json.front() != '"' || json.back() != '"') abort();
  for (size_t i = 0; i < json.size();) {
    size_t w = WellFormed(json, i);
    if (w == 0) abort();
    uint32_t cp = CodePoint(json, i, w);
    if (cp < 0x20 || cp == 0x2028 || cp == 0x2029) abort();
    if (cp == '<' || cp == '>' || cp == '&') abort();
    i += w;
  }

  std::string decoded;
  std::string_view body(json.data() + 1, json.size() - 2);
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') abort();
    if (c != '\\') {
      decoded.push_back(c);
      continue;
    }
    if (++i >= body.size()) abort();
    switch (body[i]) {
      case '"':
        decoded.push_back('"');
        break;
      case '\\':
        decoded.push_back('\\');
        break;
      case 'n':
        decoded.push_back('\n');
        break;
      case 'r':
        decoded.push_back('\r');
        break;
      case 't':
        decoded.push_back('\t');
        break;
      case 'u': {
        if (i + 4 >= body.size()) abort();
        uint32_t cp = 0;
        for (int k = 1; k <= 4; ++k) cp = cp * 16 + HexDigit(body[i + k]);
        i += 4;
        AppendUtf8(decoded, cp);
        break;
      }
      default:
        abort();
    }
  }

  std::string want;
  for (size_t i = 0; i < in.size();) {
    size_t w = WellFormed(in, i);
    if (w == 0) {
      AppendUtf8(want, 0xFFFD);
      ++i;
    } else {
      want.append(in.substr(i, w));
      i += w;
    }
  }
  if (decoded != want) abort();
  return 0;
}
