// Text helpers of the helper: UTF-8 checks and lossy decoding, trimming Unicode White_Space,
// affixes, ASCII case-blind equality. Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorla::tunhelper::text {

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing past U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Invalid UTF-8 replaced (one U+FFFD per byte that starts no valid sequence).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// lossy_utf8 with every backslash turned into "/", as the path tests compare paths.
[[nodiscard]] std::string slashed_text(std::string_view path);
// A NUL ends the text for every system call, so a text holding one means two things at once.
[[nodiscard]] inline bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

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
[[nodiscard]] inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
// Equal when only the case of ASCII letters differs; other bytes compare as they are.
[[nodiscard]] inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace vorla::tunhelper::text
