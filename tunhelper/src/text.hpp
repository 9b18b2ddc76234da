// Text helpers of the helper: trimming Unicode White_Space. Pure; any thread.
#pragma once

#include <string_view>

namespace vorla::tunhelper::text {

// Leading and trailing Unicode White_Space removed (as the readers of plist and codesign text do).
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] inline bool starts_with(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
[[nodiscard]] inline bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
[[nodiscard]] inline bool contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}

}  // namespace vorla::tunhelper::text
