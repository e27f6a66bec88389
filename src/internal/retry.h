// Repeating a system call that a signal interrupted.
#ifndef FSHELPER_INTERNAL_RETRY_H_
#define FSHELPER_INTERNAL_RETRY_H_

#include <cerrno>

namespace fshelper {

// Calls call() until it does not fail with EINTR, and returns its last
// result; a failure is a negative result with errno set.
template <typename Call>
auto retry(Call call) {
  decltype(call()) r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace fshelper

#endif  // FSHELPER_INTERNAL_RETRY_H_
