/*
 * Parses command-line options into variables that callers hold by reference, and builds the usage
 * text. Definitions come first: each adds an entry to options_ and returns a reference to its
 * value, which tryParse() later overwrites, so the entries must stay in place as options_ grows.
 * tryParse() only reports its outcome and leaves the unread arguments in remaining_; parse() acts
 * on that outcome and ends the process unless it is kOk. Quote() makes values readable in messages
 * and defaults.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>

#include "internal/io.h"
#include "internal/utf8.h"

namespace fshelper {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly the given number of digits, highest first and zero-padded: 0xA with 2 digits
// gives "0a". Higher digits that do not fit are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

// Only these spellings count. Another one, such as "yes" or "tRUE", returns false and leaves *v as
// it was.
bool ParseBool(std::string_view s, bool* v) {
  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *v = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *v = false;
    return true;
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t width = DecodeRune(s, i, &cp);
    // A byte that begins no valid sequence is escaped alone and decoding resumes at the next one,
    // so a stray 0xFF gives \xff and the loop still advances.
    if (width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    // Tested before IsPrint, which accepts both characters: a bare quote would seem to end the
    // text.
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrint(cp)) {
      out.append(s.substr(i, width));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            AppendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            AppendHex(out, cp, 4);
          } else {
            out += "\\U";
            AppendHex(out, cp, 8);
          }
      }
    }
    i += width;
  }
  out.push_back('"');
  return out;
}

bool& OptionSet::defineBool(std::string_view name, bool def,
                            std::string_view usage) {
  // The default is also kept as text for the usage listing, because parsing overwrites the value.
  Option& o = options_.emplace_back(Option{std::string(name),
                                           std::string(usage),
                                           true,
                                           def ? "true" : "false",
                                           def,
                                           {}});
  return o.boolValue;
}

std::string& OptionSet::defineString(std::string_view name,
                                     std::string_view def,
                                     std::string_view usage) {
  Option& o =
      options_.emplace_back(Option{std::string(name), std::string(usage), false,
                                   std::string(def), false, std::string(def)});
  return o.stringValue;
}

// The first match wins, so with a duplicate name only the earlier definition is ever set.
OptionSet::Option* OptionSet::find(std::string_view name) {
  for (Option& o : options_) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Stops at the first operand or error. Values set before an error keep what they were given.
ParseOutcome OptionSet::tryParse(const std::vector<std::string>& args) {
  size_t i = 0;
  // i is captured by reference, so remaining_ starts where parsing stands: at the argument itself
  // for bad syntax, after it for later errors.
  auto fail = [&](std::string message) {
    remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                      args.end());
    return ParseOutcome{ParseOutcome::kError, std::move(message)};
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" or an empty argument is an operand and stays in remaining_, while "--" is
    // consumed.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string_view text(a);
    text.remove_prefix(a[1] == '-' ? 2 : 1);
    // text is not empty here, because "-" and "--" were handled above.
    if (text[0] == '-' || text[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::string_view name = text;
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=", so "-o=a=b" gives o the value "a=b". In "-o=" the value is empty
    // but present, so no further argument is taken.
    if (size_t eq = text.find('='); eq != std::string_view::npos) {
      name = text.substr(0, eq);
      value = text.substr(eq + 1);
      hasValue = true;
    }
    Option* o = find(name);
    if (o == nullptr) {
      // Reached only when the name is undefined, so an option set may define its own "h" or
      // "help".
      if (name == "help" || name == "h") {
        remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                          args.end());
        return ParseOutcome{ParseOutcome::kHelp, {}};
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (o->isBool) {
      // A boolean does not take the next argument: in "-v false", v becomes true and "false" is
      // left as an operand.
      if (!hasValue) {
        o->boolValue = true;
      } else if (!ParseBool(value, &o->boolValue)) {
        return fail("invalid boolean value " + Quote(value) + " for -" +
                    o->name + ": parse error");
      }
      continue;
    }
    // The next argument is taken whatever it looks like: "-o -v" sets o to "-v".
    if (!hasValue) {
      if (i == args.size()) return fail("flag needs an argument: -" + o->name);
      value = args[i++];
    }
    o->stringValue.assign(value);
  }
  remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseOutcome{};
}

void OptionSet::parse(const std::vector<std::string>& args) {
  ParseOutcome r = tryParse(args);
  switch (r.kind) {
    case ParseOutcome::kOk:
      return;
    case ParseOutcome::kHelp:
      printUsage();
      std::exit(0);
    case ParseOutcome::kError:
      WriteStderr(r.message + "\n" + usageText());
      std::exit(2);
  }
}

std::string OptionSet::optionLines() const {
  // Sorting pointers leaves the options themselves in place, which the references handed out rely
  // on.
  std::vector<const Option*> sorted;
  for (const Option& o : options_) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : sorted) {
    std::string entry = "  -" + o->name;
    std::string word = o->isBool ? "" : "string";
    std::string usage = o->usage;
    // A usage text may name its value word between back quotes.
    if (size_t a = usage.find('`'); a != std::string::npos) {
      // "write to `file` now" gives the word "file" and loses its back quotes; an unpaired back
      // quote stays in the text.
      if (size_t b = usage.find('`', a + 1); b != std::string::npos) {
        word = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + word + usage.substr(b + 1);
      }
    }
    if (!word.empty()) entry += " " + word;
    // An entry of up to four characters, such as "  -v", leaves room for its text on the same
    // line; a longer one continues below.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        entry += "\n    \t";
      } else {
        entry.push_back(c);
      }
    }
    // Defaults of false and of the empty string are not shown.
    if (o->isBool && o->defText != "false") {
      entry += " (default " + o->defText + ")";
    } else if (!o->isBool && !o->defText.empty()) {
      entry += " (default " + Quote(o->defText) + ")";
    }
    out += entry + "\n";
  }
  return out;
}

std::string OptionSet::usageText() const {
  return "Usage of " + name_ + ":\n" + optionLines();
}

void OptionSet::printOptions() const { WriteStderr(optionLines()); }

void OptionSet::printUsage() const { WriteStderr(usageText()); }

}  // namespace fshelper
