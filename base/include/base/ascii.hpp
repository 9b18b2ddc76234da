// ASCII-only case folding, as the wire rules want it: 'A'..'Z' become 'a'..'z' and every other
// byte (UTF-8 ones included) stays as it is, whatever the locale. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorla {

[[nodiscard]] constexpr char to_ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_ascii_lower(c);
  return out;
}

[[nodiscard]] constexpr bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
  }
  return true;
}

[[nodiscard]] constexpr bool has_prefix_ascii_nocase(std::string_view text,
                                                     std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace vorla
