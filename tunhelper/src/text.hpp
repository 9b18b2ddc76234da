// The helper's own text tests: a NUL inside a text, a part anywhere in a text, and the form in
// which the path tests compare a path. The shared helpers (UTF-8, white space, ASCII folding) are
// in base/. Pure; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace vorla::tunhelper::text {

// A NUL ends the text for every system call, so a text holding one means two things at once.
[[nodiscard]] inline bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// std::string_view::contains comes with C++23.
[[nodiscard]] inline bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// The path decoded as UTF-8 (each broken sequence one U+FFFD) with every backslash turned
// into "/", as the path tests compare paths.
[[nodiscard]] inline std::string slashed_text(std::string_view path) {
  std::string t = utf8_lossy(path);
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

}  // namespace vorla::tunhelper::text
