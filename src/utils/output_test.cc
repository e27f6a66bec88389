#include "utils/output.h"

#include <gtest/gtest.h>

namespace fshelper {
namespace {

using fshelper::AppendJson;

struct Rec {
  std::string name;
  uint64_t size;
};

void AppendJson(std::string& out, const Rec& r) {
  JsonObject o(out);
  o.member("name", r.name);
  o.member("size", r.size);
}

std::string Enc(std::string_view s) {
  std::string out;
  AppendJson(out, s);
  return out;
}

TEST(JsonStringTest, EscapeTable) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain /path's~\x7f", "\"plain /path's~\x7f\""},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\b\f\x1b\x1f\x01", R"("\u0008\u000c\u001b\u001f\u0001")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"/Volumes/Photos & Video", R"("/Volumes/Photos \u0026 Video")"},
      {"é", "\"é\""},
      {"日本😀", "\"日本😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xff", R"("\ufffd")"},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},  // overlong, three bytes
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},   // cut-off 4-byte sequence
      {"\x80", R"("\ufffd")"},                       // lone continuation byte
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF itself
      // The first and last sequence that each leading byte allows.
      {"\xdf\xbf", "\"\xdf\xbf\""},          // U+07FF
      {"\xe0\xa0\x80", "\"\xe0\xa0\x80\""},  // U+0800
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},  // U+D7FF, below the surrogates
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // no lead byte
      {"\xc3"
       "A",
       R"("\ufffdA")"},           // a lead byte followed by ASCII
      {"a\xc3", R"("a\ufffd")"},  // cut off at the very end, not at the start
      // Escapes after the first 42 bytes, and text after them.
      {std::string(50, 'a') + "\n<b",
       "\"" + std::string(50, 'a') + R"(\n\u003cb")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Enc(c.in), c.want) << c.in;
  }
}

TEST(JsonTest, Numbers) {
  std::string out;
  AppendJson(out, uint64_t{0});
  out += ' ';
  AppendJson(out, uint64_t{494384795648});
  out += ' ';
  AppendJson(out, UINT64_MAX);
  EXPECT_EQ(out, "0 494384795648 18446744073709551615");
}

TEST(JsonTest, RecordsAndLists) {
  std::optional<std::vector<Rec>> absent;
  EXPECT_EQ(EncodeJson(absent), "null");
  std::optional<std::vector<Rec>> empty(std::in_place);
  EXPECT_EQ(EncodeJson(empty), "[]");
  std::optional<std::vector<Rec>> two(std::vector<Rec>{{"a", 1}, {"", 0}});
  EXPECT_EQ(EncodeJson(two), R"([{"name":"a","size":1},{"name":"","size":0}])");
}

}  // namespace
}  // namespace fshelper
