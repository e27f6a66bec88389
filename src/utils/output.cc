#include "utils/output.h"

#include <unistd.h>

#include "internal/io.h"
#include "internal/utf8.h"

namespace fshelper {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// For each ASCII byte, whether it is written as it is inside a string.
constexpr bool IsPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' &&
         c != '>' && c != '&';
}

}  // namespace

void AppendJson(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain bytes in one go; names are mostly plain ASCII.
    size_t start = i;
    while (i < s.size() && IsPlain(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.data() + start, i - start);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Other control bytes and the HTML characters < > &.
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t width = DecodeRune(s, i, &cp);
    if (width == 0) {
      // Each byte that does not begin a well-formed sequence is replaced on
      // its own, and the scan resumes at the very next byte.
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += width;
    } else {
      out.append(s.data() + i, width);
      i += width;
    }
  }
  out.push_back('"');
}

void AppendJson(std::string& out, uint64_t v) {
  char buf[20];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<size_t>(buf + sizeof buf - p));
}

std::string EncodeJson(JsonValue data) {
  std::string out;
  out.reserve(data.sizeHint());
  data.appendTo(out);
  return out;
}

Error Output::Json(JsonValue data) {
  return WriteAll(STDOUT_FILENO, EncodeJson(data), "/dev/stdout");
}

}  // namespace fshelper
