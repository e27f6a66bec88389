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
std::string ReadAll(const char* path, Error* err) {
  Buffer buf;
  size_t len = 0;
  *err = ReadWholeFile(path, &buf, &len);
  return *err ? std::string() : std::string(buf.get(), len);
}

// Files of every size around the first buffer's 64 KiB and past its first
// doublings come back whole and unchanged.
TEST(ReadWholeFileTest, EverySizeWhole) {
  char path[] = "/tmp/fshelper-read-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536},
                      size_t{65537}, size_t{131072}, size_t{300001}}) {
    SCOPED_TRACE(size);
    std::string data;
    for (size_t i = 0; data.size() < size; ++i) data += std::to_string(i) + ",";
    data.resize(size);
    fd = ::open(path, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_FALSE(WriteAll(fd, data, path));
    ::close(fd);
    Error err;
    std::string got = ReadAll(path, &err);
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
  ::unlink(path);
}

// With standard input closed the file opens as descriptor 0, which is a
// descriptor like any other: the read succeeds, even when errno holds a
// stale EINTR, and closes it again.
TEST(ReadWholeFileTest, OpensAsDescriptorZero) {
  int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  errno = EINTR;
  Error err;
  std::string got = ReadAll("/proc/self/mountinfo", &err);
  bool zeroOpen = ::fcntl(0, F_GETFD) != -1;
  ::dup2(saved, 0);
  ::close(saved);
  EXPECT_FALSE(err) << err.text();
  EXPECT_NE(got.find(" - "), std::string::npos);
  EXPECT_FALSE(zeroOpen);
}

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
