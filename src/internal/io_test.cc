#include "internal/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace fshelper {
namespace {

void OnSignal(int) {}

// A write into a full pipe that a signal interrupts returns what it wrote so
// far, or fails with EINTR if that was nothing. With a slow reader, a small
// pipe and a stream of signals, both happen many times over; WriteAll must
// still deliver every byte once and in order.
TEST(WriteAllTest, ShortAndInterruptedWritesComplete) {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;  // no SA_RESTART: writes come back short
  struct sigaction old;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
#ifdef F_SETPIPE_SZ
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
#endif
  std::string data;
  for (int i = 0; data.size() < 256 * 1024; ++i) {
    data += std::to_string(i) + ",";
  }

  std::string got;
  std::thread reader([&] {
    char buf[1024];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::atomic<bool> done{false};
  pthread_t writer = ::pthread_self();
  std::thread signaller([&] {
    while (!done) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  Error err = WriteAll(fds[1], data, "/dev/stdout");
  done = true;
  signaller.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &old, nullptr);

  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(WriteAllTest, FailureNamesTheOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  // Writing to the read end of a pipe fails at once.
  Error err = WriteAll(fds[0], "x", "/dev/stdout");
  ::close(fds[0]);
  EXPECT_EQ(err.text(), "write /dev/stdout: bad file descriptor");
  EXPECT_EQ(err.errnum(), EBADF);
}

}  // namespace
}  // namespace fshelper
