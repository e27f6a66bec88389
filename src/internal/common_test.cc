/*
 * Checks the field conversion with a table of cases, each built as a byte string and passed on
 * with its exact size, and then with one field that lies inside a longer record.
 */
#include "internal/common.h"

#include <gtest/gtest.h>

#include <string>

namespace fshelper {
namespace {

// Pads bytes with NULs up to n, as a system record would. Bytes longer than n would be cut.
std::string Field(std::string_view bytes, size_t n) {
  std::string f(bytes);
  f.resize(n, '\0');
  return f;
}

std::string Convert(const std::string& field) {
  return ByteToString(reinterpret_cast<const unsigned char*>(field.data()),
                      field.size());
}

TEST(ByteToStringTest, Fields) {
  const std::string full(1024, 'x');
  // Sixteen letters fill a 16-byte field, which leaves no room for a closing NUL.
  const std::string type16 = "abcdefghijklmnop";
  struct {
    const char* name;
    std::string field;
    std::string want;
  } cases[] = {
      {"padded", Field("/Volumes/Data", 1024), "/Volumes/Data"},
      {"whole field, no NUL", full, full},
      {"whole type field", type16, type16},
      {"leading NULs", Field(std::string("\0\0abc\0xyz", 9), 1024), "abc"},

      {"all NUL", Field("", 16), ""},
      {"empty field", "", ""},
      {"bytes as they are", Field(" a\xff\xed\xa0\x80 \n", 16),
       " a\xff\xed\xa0\x80 \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Convert(c.field), c.want) << c.name;
  }
  // Leading NULs, then text to the field's end: what lies past the end is
  // not read, NUL or not.
  const std::string record = std::string("\0\0abcdefgh", 10) + "XY";
  EXPECT_EQ(
      ByteToString(reinterpret_cast<const unsigned char*>(record.data()), 10),
      "abcdefgh");
}

}  // namespace
}  // namespace fshelper
