// The kernel's log: one line per event on standard output, which the launcher sends to
// "mihomo.log". Thread-safe: every line is written whole under one lock and flushed at once,
// so a reader polling the file never sees half a line.
#pragma once

#include <string>

namespace vorla::kernel_standin {

enum class LogLevel { Info, Warning, Error, Fatal };

// time="<UTC time>" level=<level> msg="<text>", with quotes and backslashes in the text escaped.
void log_line(LogLevel level, const std::string& text);

inline void log_info(const std::string& text) { log_line(LogLevel::Info, text); }
inline void log_warning(const std::string& text) { log_line(LogLevel::Warning, text); }
inline void log_error(const std::string& text) { log_line(LogLevel::Error, text); }

}  // namespace vorla::kernel_standin
