// A command's option set: its options with defaults and usage texts, the
// parser for the arguments that follow the command word, and the option lines
// shown in usage texts and the help listing.
#ifndef FSHELPER_OPTIONS_H_
#define FSHELPER_OPTIONS_H_

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace fshelper {

// The outcome of parsing an argument list without ending the process.
struct ParseOutcome {
  enum Kind { kOk, kHelp, kError };
  Kind kind = kOk;
  // The message line, without its line feed, when kind is kError.
  std::string message;
};

class OptionSet {
 public:
  explicit OptionSet(std::string name) : name_(std::move(name)) {}
  OptionSet(const OptionSet&) = delete;
  OptionSet& operator=(const OptionSet&) = delete;

  // Define an option and return a reference to its current value, which
  // stays valid as long as the set lives.
  bool& defineBool(std::string_view name, bool def, std::string_view usage);
  std::string& defineString(std::string_view name, std::string_view def,
                            std::string_view usage);

  // Parses args and returns only on success. An option error writes its
  // message and the usage text to standard error and exits with status 2; a
  // help request writes the usage text and exits with status 0.
  void parse(const std::vector<std::string>& args);

  // The parser itself, for callers that must not exit.
  ParseOutcome tryParse(const std::vector<std::string>& args);

  void printOptions() const;
  void printUsage() const;

  // What printOptions and printUsage write.
  std::string optionLines() const;
  std::string usageText() const;

  const std::string& name() const { return name_; }
  const std::vector<std::string>& remaining() const { return remaining_; }

 private:
  struct Option {
    std::string name;
    std::string usage;
    bool isBool;
    std::string defText;
    bool boolValue;
    std::string stringValue;
  };
  Option* find(std::string_view name);

  std::string name_;
  // A deque keeps the values where they are when more options are added.
  std::deque<Option> options_;
  std::vector<std::string> remaining_;
};

// Quotes s as a double-quoted literal: backslash escapes for the quote, the
// backslash and the usual control characters, \xNN for other controls, DEL
// and bytes that are not UTF-8, \uNNNN or \UNNNNNNNN for other non-printable
// code points, and every printable character as it is.
std::string Quote(std::string_view s);

}  // namespace fshelper

#endif  // FSHELPER_OPTIONS_H_
