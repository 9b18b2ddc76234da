// ASCII case folding for the platform names and digests callers hand in: only 'A'..'Z' change,
// every other byte (UTF-8 included) stays as it is. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorla::runtime::detail {

inline char to_lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

}  // namespace vorla::runtime::detail
