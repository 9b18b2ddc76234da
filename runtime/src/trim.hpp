// Trimming of Unicode White_Space (UTF-8) at both ends of a text, for the tags, platform names and
// digests that callers hand in. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorla::runtime::detail {

// Decodes the code point at the start of s when it is a White_Space character; its length in bytes.
inline std::size_t white_space_prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  auto is_cont = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto cont = [&](std::size_t i) { return static_cast<unsigned char>(s[i]) & 0x3F; };
  std::uint32_t cp = 0;
  std::size_t len = 0;
  if (b0 == 0xC2 && s.size() >= 2 && is_cont(1)) {
    cp = 0x80 | cont(1);
    len = 2;
  } else if ((b0 == 0xE1 || b0 == 0xE2 || b0 == 0xE3) && s.size() >= 3 && is_cont(1) &&
             is_cont(2)) {
    cp = ((b0 & 0x0Fu) << 12) | (static_cast<std::uint32_t>(cont(1)) << 6) | cont(2);
    len = 3;
  } else {
    return 0;
  }
  const bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                  cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return ws ? len : 0;
}

// Length of a White_Space character that ends s, or 0.
inline std::size_t white_space_suffix(std::string_view s) {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (white_space_prefix(tail) == len) return len;
  }
  return 0;
}

inline std::string_view trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_prefix(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_suffix(s)) s.remove_suffix(n);
  return s;
}

}  // namespace vorla::runtime::detail
