// Encodes arbitrary bytes as a JSON string and checks the result: valid
// UTF-8, no raw control byte, only the escapes the writer may produce, and
// decoding it gives back the input with each byte that does not begin a
// well-formed UTF-8 sequence replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/utf8.h"
#include "utils/output.h"

using namespace fshelper;

namespace {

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
    uint32_t cp;
    size_t w = DecodeRune(json, i, &cp);
    if (w == 0 || cp < 0x20 || cp == 0x2028 || cp == 0x2029) abort();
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
    uint32_t cp;
    size_t w = DecodeRune(in, i, &cp);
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
