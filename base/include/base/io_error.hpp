// The one text of an operating-system I/O error: "<description> (os error N)".
// Pure functions; any thread.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace vorla {

[[nodiscard]] inline std::string io_error_text(int errnum) {
  char buf[256] = {0};
  // GNU strerror_r may return a static text instead of filling buf.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  const char* desc = strerror_r(errnum, buf, sizeof buf);
#else
  const char* desc = strerror_r(errnum, buf, sizeof buf) == 0 ? buf : "Unknown error";
#endif
  return std::string(desc) + " (os error " + std::to_string(errnum) + ")";
}

[[nodiscard]] inline std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_error_text(ec.value());
  }
  return ec.message();
}

// The text of the current errno.
[[nodiscard]] inline std::string last_io_error_text() { return io_error_text(errno); }

}  // namespace vorla
