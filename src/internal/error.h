// Error values. An operation returns an Error; an empty one means success.
// Errors are made where a system call fails and may be wrapped with context
// as they travel up; only the dispatcher prints them.
#ifndef FSHELPER_INTERNAL_ERROR_H_
#define FSHELPER_INTERNAL_ERROR_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace fshelper {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A bare system error: its text alone, such as "permission denied".
  static Error Errno(int errnum);

  // A failed operation on a path: "op path: text".
  static Error Path(std::string_view op, std::string_view path, int errnum);

  // A plain message with no cause.
  static Error New(std::string_view text);

  // Formats `format`, in which each "%s" takes the next of `args` unchanged
  // and "%w" takes the text of `cause`, which stays reachable from the new
  // error through cause().
  static Error Wrap(std::string_view format,
                    std::initializer_list<std::string_view> args,
                    const Error& cause);

  explicit operator bool() const { return rep_ != nullptr; }

  // The full message text; empty for success.
  const std::string& text() const;

  // The system error number of this error or of the nearest wrapped cause
  // that carries one; 0 when there is none.
  int errnum() const;

  // The wrapped cause, or the empty error.
  Error cause() const;

  // The same error, carrying why: one plain sentence for the person who
  // reads the trace, saying why the tool itself refused, where the error
  // text can only say what the plain calls would. The text, the error
  // number and the cause stay as they are. An empty why changes nothing.
  Error withWhy(std::string_view why) const;

  // The reason that this error or the cause it wraps carries (Wrap keeps
  // it from its cause); empty when none does. Only the trace shows it.
  const std::string& why() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// The text that this tool prints for a system error number: the platform's
// E... constants map onto one fixed table, so the same words come out on every
// platform; a number without a text prints as "errno N".
std::string ErrnoText(int errnum);

// A value or an error. When err is set, value holds nothing meaningful.
template <typename T>
struct Result {
  T value{};
  Error err;
};

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_ERROR_H_
