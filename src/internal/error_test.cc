#include "internal/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fshelper {
namespace {

TEST(ErrorTest, ErrnoTexts) {
  struct {
    int errnum;
    std::string text;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EINTR, "interrupted system call"},
      {EIO, "input/output error"},
      {ENXIO, "device not configured"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EFAULT, "bad address"},
      {EBUSY, "resource busy"},
      {EEXIST, "file exists"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENFILE, "too many open files in system"},
      {EMFILE, "too many open files"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {EAGAIN, "resource temporarily unavailable"},
      {ELOOP, "too many levels of symbolic links"},
      {ENAMETOOLONG, "file name too long"},
      {EDQUOT, "disc quota exceeded"},
      {EPIPE, "broken pipe"},
      {EBADF, "bad file descriptor"},
      {EFBIG, "file too large"},
      {ECHILD, "errno " + std::to_string(ECHILD)},
      {0, "errno 0"},
      {9999, "errno 9999"},
  };
  for (const auto& c : cases) {
    Error e = Error::Errno(c.errnum);
    EXPECT_TRUE(e);
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.errnum(), c.errnum);
  }
}

TEST(ErrorTest, EmptyIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.text(), "");
  EXPECT_EQ(e.errnum(), 0);
  EXPECT_FALSE(e.cause());
}

TEST(ErrorTest, PathError) {
  Error e = Error::Path("mkdir", "/srv/data", EACCES);
  EXPECT_EQ(e.text(), "mkdir /srv/data: permission denied");
  EXPECT_EQ(e.errnum(), EACCES);
}

TEST(ErrorTest, WrapKeepsCause) {
  Error inner = Error::Path("mkdir", "x//", ENOTDIR);
  Error outer = Error::Wrap("can't create dir %s: %w", {"x//"}, inner);
  EXPECT_EQ(outer.text(), "can't create dir x//: mkdir x//: not a directory");
  EXPECT_EQ(outer.errnum(), ENOTDIR);
  EXPECT_EQ(outer.cause().text(), inner.text());

  Error unknown = Error::New("user: unknown user bob");
  Error wrapped = Error::Wrap("user %s not found. %w", {"bob"}, unknown);
  EXPECT_EQ(wrapped.text(), "user bob not found. user: unknown user bob");
  EXPECT_EQ(wrapped.errnum(), 0);
  // The inserted texts are not read as formats themselves.
  EXPECT_EQ(Error::Wrap("%s: %w", {"%w%s"}, unknown).text(),
            "%w%s: user: unknown user bob");
  // A "%" that ends the format, or that "s" does not follow while texts
  // are left, is copied as it is; the texts are taken by "%s" alone.
  EXPECT_EQ(Error::Wrap("%w %x %s 50%", {"a"}, unknown).text(),
            "user: unknown user bob %x a 50%");
}

// A reason for the person who reads the trace travels with the error as
// it is wrapped, and changes nothing else of it.
TEST(ErrorTest, WhyTravelsOutward) {
  Error inner = Error::Path("mkdir", "/srv/l", EACCES);
  EXPECT_EQ(inner.why(), "");
  Error refused = inner.withWhy("/srv/l is a link");
  EXPECT_EQ(refused.why(), "/srv/l is a link");
  EXPECT_EQ(refused.text(), inner.text());
  EXPECT_EQ(refused.errnum(), EACCES);
  EXPECT_FALSE(refused.cause());
  // The error it came from is left as it was.
  EXPECT_EQ(inner.why(), "");

  Error outer = Error::Wrap("can't create dir %s: %w", {"/srv/l/x"}, refused);
  EXPECT_EQ(outer.text(),
            "can't create dir /srv/l/x: mkdir /srv/l: permission denied");
  EXPECT_EQ(outer.why(), "/srv/l is a link");
  EXPECT_EQ(outer.cause().why(), "/srv/l is a link");
  EXPECT_EQ(Error::Wrap("%w", {}, outer).why(), "/srv/l is a link");

  // An empty reason, and the empty error, stay as they are.
  EXPECT_EQ(outer.withWhy("").why(), "/srv/l is a link");
  EXPECT_FALSE(Error().withWhy("x"));
  EXPECT_EQ(Error().why(), "");
  // A new reason on the outer error replaces the one it kept.
  EXPECT_EQ(outer.withWhy("another").why(), "another");
}

}  // namespace
}  // namespace fshelper
