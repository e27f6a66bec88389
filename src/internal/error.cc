/*
 * Builds error values that do not change once made and whose text is composed at that moment. An
 * error is a shared pointer to a record, and a null pointer is success. Wrapping makes a new
 * record that points at the record of its cause, and errnum() walks this chain. The reason is
 * copied outward instead, so why() looks at one record only.
 */
#include "internal/error.h"

#include <cerrno>

namespace fshelper {

// An errnum of 0 means that this record has no number of its own; a null cause ends the chain.
struct Error::Rep {
  std::string text;
  int errnum = 0;
  std::shared_ptr<const Rep> cause;
  std::string why;
};

// The number 0 also makes a set error, with the text "errno 0", so it cannot stand for success
// here.
Error Error::Errno(int errnum) {
  return Error(
      std::make_shared<const Rep>(Rep{ErrnoText(errnum), errnum, {}, {}}));
}

Error Error::Path(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  // The longest text in the table has 33 characters and the separators take 3, so 40 spare bytes
  // avoid a second allocation.
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ");
  text.append(ErrnoText(errnum));
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), errnum, {}, {}}));
}

Error Error::New(std::string_view text) {
  return Error(std::make_shared<const Rep>(Rep{std::string(text), 0, {}, {}}));
}

Error Error::Wrap(std::string_view format,
                  std::initializer_list<std::string_view> args,
                  const Error& cause) {
  std::string text;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      // Once args are used up, a further "%s" falls through and is copied literally.
      if (format[i + 1] == 's' && next != args.end()) {
        text.append(*next++);
        ++i;
        continue;
      }
      if (format[i + 1] == 'w') {
        text.append(cause.text());
        ++i;
        continue;
      }
    }
    text.push_back(format[i]);
  }
  // The number stays 0 because errnum() finds it through the cause. Wrapping an empty cause still
  // gives a set error, with no cause and no reason.
  return Error(std::make_shared<const Rep>(
      Rep{std::move(text), 0, cause.rep_, cause.why()}));
}

Error Error::withWhy(std::string_view why) const {
  if (!rep_ || why.empty()) return *this;
  // Records are shared between errors, so the reason goes into a copy.
  Rep rep = *rep_;
  rep.why.assign(why);
  return Error(std::make_shared<const Rep>(std::move(rep)));
}

const std::string& Error::why() const {
  static const std::string empty;
  return rep_ ? rep_->why : empty;
}

// The reference is valid only while some Error still holds the record.
const std::string& Error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

int Error::errnum() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

std::string ErrnoText(int errnum) {
  // Keyed by the platform's own constants, so that Linux and macOS, which
  // number some of these differently, print the same words.
  switch (errnum) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case EINTR:
      return "interrupted system call";
    case EIO:
      return "input/output error";
    case ENXIO:
      return "device not configured";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EFAULT:
      return "bad address";
    case EBUSY:
      return "resource busy";
    case EEXIST:
      return "file exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case ENFILE:
      return "too many open files in system";
    case EMFILE:
      return "too many open files";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ELOOP:
      return "too many levels of symbolic links";
    case ENAMETOOLONG:
      return "file name too long";
    case EDQUOT:
      return "disc quota exceeded";
    case EPIPE:
      return "broken pipe";
    case EBADF:
      return "bad file descriptor";
    case EFBIG:
      return "file too large";
  }
  return "errno " + std::to_string(errnum);
}

}  // namespace fshelper
