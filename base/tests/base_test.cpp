/*
 * Exercises the small building blocks for errors and descriptors: a result holding a value or an
 * error, the text made from an errno value or error code, and the sole owner of a file descriptor.
 * The function half supplies both outcomes for the first test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace vorla {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return fail(std::string("odd"));
  return n / 2;
}

TEST(Result, CarriesValueOrError) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
  // With equal types only the way of construction tells the two apart: a plain string is a value,
  // one wrapped by fail is an error.
  Result<std::string, std::string> v = std::string("value");
  Result<std::string, std::string> e = fail(std::string("error"));
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "error");
}

TEST(Result, VoidStatus) {
  Status<std::string> ok;
  Status<std::string> bad = fail(std::string("no"));
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no");
}

TEST(IoError, TextNamesDescriptionAndNumber) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
}

TEST(UniqueFd, ClosesOnDestructionAndMove) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    // If the source stayed valid, both destructors would close the same number.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
  }
  // Asks the kernel about the raw number: EBADF means it is closed. This holds as long as nothing
  // opens a descriptor in between, since the number could be reused.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace vorla
