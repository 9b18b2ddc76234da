// Text helpers of the helper: trimming Unicode White_Space, affixes, ASCII case-blind equality.
// Pure; any thread.
#pragma once

#include <cstddef>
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
// Equal when only the case of ASCII letters differs; other bytes compare as they are.
[[nodiscard]] inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace vorla::tunhelper::text
