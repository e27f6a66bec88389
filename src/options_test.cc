/*
 * Checks the option parser, its usage texts and the quoting of strings in messages, in tables
 * where each row gives an input and its exact expected result. The parse tests go through
 * tryParse, which returns its outcome; parse would end the test process on an error or a help
 * request. Option values are read through the references that the define calls returned, and the
 * arguments left over through remaining. Expected texts are compared byte for byte, so a change of
 * wording, tabs or spacing in the option code has to be matched here.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace fshelper {
namespace {

// A set with the options of fs.disks and fs.ensureDirWritable together, so
// that one table covers both kinds.
struct Fixture {
  // Must stay the first member: members are initialized in the order of declaration, and the three
  // references below are made by calls on this set.
  OptionSet set{"t"};
  bool& all = set.defineBool("all", false, "Return all disks (eg memory)");
  std::string& path = set.defineString("path", "", "Directory path");
  std::string& username = set.defineString("username", "", "Directory owner");
};

// Rows fill these fields by position, so a new field or a changed order affects every row of the
// table.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  ParseOutcome::Kind kind;
  // The whole message without a line feed; empty for kOk and kHelp rows, where the test expects no
  // message.
  const char* message;
  // This and the two values below are what the options should hold after the parse. They are
  // compared only in kOk rows.
  bool all;
  const char* path;
  const char* username;
};

// Two rules explain many rows. A bool takes a value only after "=", so {"-all", "false"} leaves it
// true, while a string option takes the next argument whatever it looks like, even "--" or
// "-username". Messages name an option with one dash however it was typed, so "--x=1" is reported
// as -x, but a syntax error repeats the argument unchanged, as in "---path".
const ParseCase kParseCases[] = {
    {"empty", {}, ParseOutcome::kOk, "", false, "", ""},
    {"bool alone", {"-all"}, ParseOutcome::kOk, "", true, "", ""},
    {"bool double dash", {"--all"}, ParseOutcome::kOk, "", true, "", ""},
    {"bool never takes next",
     {"-all", "false"},
     ParseOutcome::kOk,
     "",
     true,
     "",
     ""},
    {"bool =false", {"-all=false"}, ParseOutcome::kOk, "", false, "", ""},
    {"bool =0", {"-all=0"}, ParseOutcome::kOk, "", false, "", ""},
    {"bool =TRUE", {"-all=TRUE"}, ParseOutcome::kOk, "", true, "", ""},
    {"bool =t", {"-all=t"}, ParseOutcome::kOk, "", true, "", ""},
    {"bool =True", {"-all=True"}, ParseOutcome::kOk, "", true, "", ""},
    {"bool last wins",
     {"-all", "-all=F"},
     ParseOutcome::kOk,
     "",
     false,
     "",
     ""},
    {"bool =yes",
     {"-all=yes"},
     ParseOutcome::kError,
     "invalid boolean value \"yes\" for -all: parse error",
     false,
     "",
     ""},
    {"bool empty inline",
     {"-all="},
     ParseOutcome::kError,
     "invalid boolean value \"\" for -all: parse error",
     false,
     "",
     ""},
    {"bool =tRUE",
     {"-all=tRUE"},
     ParseOutcome::kError,
     "invalid boolean value \"tRUE\" for -all: parse error",
     false,
     "",
     ""},
    {"string next arg", {"-path", "a"}, ParseOutcome::kOk, "", false, "a", ""},
    {"string takes dash word",
     {"-path", "-username"},
     ParseOutcome::kOk,
     "",
     false,
     "-username",
     ""},
    {"string takes --",
     {"-path", "--"},
     ParseOutcome::kOk,
     "",
     false,
     "--",
     ""},
    {"string empty inline", {"-path="}, ParseOutcome::kOk, "", false, "", ""},
    {"string cut at first =",
     {"-path=a=b"},
     ParseOutcome::kOk,
     "",
     false,
     "a=b",
     ""},
    {"string last wins",
     {"-path", "a", "-path", "b"},
     ParseOutcome::kOk,
     "",
     false,
     "b",
     ""},
    {"string double dash",
     {"--path", "x", "--username=u"},
     ParseOutcome::kOk,
     "",
     false,
     "x",
     "u"},
    {"string missing value",
     {"-path"},
     ParseOutcome::kError,
     "flag needs an argument: -path",
     false,
     "",
     ""},
    {"word ends parsing",
     {"x", "-path", "a"},
     ParseOutcome::kOk,
     "",
     false,
     "",
     ""},
    {"-- ends parsing",
     {"--", "-path", "a"},
     ParseOutcome::kOk,
     "",
     false,
     "",
     ""},
    {"lone - ends parsing",
     {"-", "-path", "a"},
     ParseOutcome::kOk,
     "",
     false,
     "",
     ""},
    {"empty arg ends parsing",
     {"", "-path", "a"},
     ParseOutcome::kOk,
     "",
     false,
     "",
     ""},
    {"h after word ignored", {"x", "-h"}, ParseOutcome::kOk, "", false, "", ""},
    {"unknown",
     {"-x"},
     ParseOutcome::kError,
     "flag provided but not defined: -x",
     false,
     "",
     ""},
    {"unknown with value",
     {"--x=1"},
     ParseOutcome::kError,
     "flag provided but not defined: -x",
     false,
     "",
     ""},
    {"case matters",
     {"-H"},
     ParseOutcome::kError,
     "flag provided but not defined: -H",
     false,
     "",
     ""},
    {"triple dash",
     {"---path"},
     ParseOutcome::kError,
     "bad flag syntax: ---path",
     false,
     "",
     ""},
    {"dash equals",
     {"-=x"},
     ParseOutcome::kError,
     "bad flag syntax: -=x",
     false,
     "",
     ""},
    {"double dash equals",
     {"--=x"},
     ParseOutcome::kError,
     "bad flag syntax: --=x",
     false,
     "",
     ""},
    {"error after valid options",
     {"-path", "a", "-nope"},
     ParseOutcome::kError,
     "flag provided but not defined: -nope",
     false,
     "a",
     ""},
    {"-h", {"-h"}, ParseOutcome::kHelp, "", false, "", ""},
    {"--h", {"--h"}, ParseOutcome::kHelp, "", false, "", ""},
    {"-help", {"-help"}, ParseOutcome::kHelp, "", false, "", ""},
    {"--help inline", {"--help=no"}, ParseOutcome::kHelp, "", false, "", ""},
};

TEST(OptionSetTest, ParseTable) {
  for (const ParseCase& c : kParseCases) {
    // Adds the row's name to a failure report, since all rows share the same expectations below.
    SCOPED_TRACE(c.name);
    // A new set for each row: parsed values stay in the set, so a shared one would carry "-all"
    // from one row into the next.
    Fixture f;
    ParseOutcome r = f.set.tryParse(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
    // After an error or a help request the values are not compared, as the parse stopped partway
    // and earlier options may already be set.
    if (c.kind == ParseOutcome::kOk) {
      EXPECT_EQ(f.all, c.all);
      EXPECT_EQ(f.path, c.path);
      EXPECT_EQ(f.username, c.username);
    }
  }
}

TEST(OptionSetTest, RemainingArguments) {
  Fixture f;
  ASSERT_EQ(f.set.tryParse({"-all", "x", "-path", "a"}).kind,
            ParseOutcome::kOk);
  // The word that ends parsing is kept as the first remaining argument, whereas "--" in the next
  // case is dropped. The parentheses around the vector keep the macro from splitting it at its
  // commas.
  EXPECT_EQ(f.set.remaining(), (std::vector<std::string>{"x", "-path", "a"}));
  Fixture g;
  ASSERT_EQ(g.set.tryParse({"--", "y"}).kind, ParseOutcome::kOk);
  EXPECT_EQ(g.set.remaining(), (std::vector<std::string>{"y"}));
  // After an error or a request for help: from the argument after the one
  // that stopped the parse.
  Fixture h;
  ASSERT_EQ(h.set.tryParse({"-all", "-x", "z"}).kind, ParseOutcome::kError);
  EXPECT_EQ(h.set.remaining(), (std::vector<std::string>{"z"}));
  Fixture k;
  ASSERT_EQ(k.set.tryParse({"-all", "-h", "z"}).kind, ParseOutcome::kHelp);
  EXPECT_EQ(k.set.remaining(), (std::vector<std::string>{"z"}));
}

// Defines username before path, so the expected text shows that the order of definition does not
// matter. Neither line mentions a default, because both defaults are empty.
TEST(OptionSetTest, OptionLinesSortedByName) {
  OptionSet set("fs.ensureDirWritable");
  set.defineString("username", "", "Directory owner");
  set.defineString("path", "", "Directory path");
  EXPECT_EQ(set.usageText(),
            "Usage of fs.ensureDirWritable:\n"
            "  -path string\n    \tDirectory path\n"
            "  -username string\n    \tDirectory owner\n");
}

TEST(OptionSetTest, OptionLineForms) {
  OptionSet set("x");
  set.defineBool("a", false, "short bool");
  set.defineBool("b", true, "multi\nline");
  set.defineString("c", "d\"q", "a `file` name");
  set.defineString("d", "", "one ` quote");
  // A false or empty default is left out, and a string default is quoted, so d"q appears as
  // "d\"q". A pair of back quotes names the value, turning "string" into "file", and is removed
  // from the text; a single back quote changes nothing.
  EXPECT_EQ(set.optionLines(),
            "  -a\tshort bool\n"
            "  -b\tmulti\n    \tline (default true)\n"
            "  -c file\n    \ta file name (default \"d\\\"q\")\n"
            "  -d string\n    \tone ` quote\n");
}

TEST(QuoteTest, Table) {
  struct {
    // A std::string rather than a pointer, so that the row starting with a zero byte can give its
    // length, 3, and keep all its bytes.
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"é ü 日本 😀", "\"é ü 日本 😀\""},
      {"\xc2\x85", R"("\u0085")"},      // a C1 control: a character, not a byte
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space
      {"\xc2\xad", R"("\u00ad")"},      // soft hyphen, a format char
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},     // U+FFFD itself is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag, a format char
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      {"\xc2\xa1", "\"\xc2\xa1\""},  // the first of a printable range
      {"\xf0\x90\x80\x80", "\"\xf0\x90\x80\x80\""},  // U+10000, printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace fshelper
