/*
 * Formats one log event as a single line with a UTC time and writes it straight to standard
 * output, without stdio buffering. The line is built before the lock is taken, so the lock covers
 * just the writing.
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vorla::kernel_standin {
namespace {

const char* level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Fatal: return "fatal";
  }
  // Reached just for a value outside the enum.
  return "info";
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, so both parts belong together: 1234 ms after the
  // epoch prints as second 01 and .234.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

void log_line(LogLevel level, const std::string& text) {
  static std::mutex mu;
  std::string line = "time=\"" + now_text() + "\" level=" + level_text(level) + " msg=\"";
  for (char c : text) {
    if (c == '"' || c == '\\') line += '\\';
    // A line break in the text becomes the two characters \n, which keeps one event on one line.
    if (c == '\n') {
      line += "\\n";
      continue;
    }
    line += c;
  }
  line += "\"\n";
  std::scoped_lock lock(mu);
  // One write(2) per line: the file is opened for appending and may be shared with stderr.
  const char* p = line.data();
  std::size_t left = line.size();
  // write may take part of the line; the rest follows under the same lock. On an error other than
  // EINTR the rest is dropped, as there is nowhere left to report it.
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace vorla::kernel_standin
