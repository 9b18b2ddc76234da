// Text helpers shared by the whole program. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorla {

// True for the code points of Unicode's White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t cp);

// The text without leading and trailing Unicode White_Space (UTF-8 in, UTF-8 out). Bytes that are
// not valid UTF-8 are never trimmed.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// ASCII-only case folding, as the wire rules say: A-Z become a-z, every other byte (UTF-8 ones
// included) stays as it is, whatever the locale.
[[nodiscard]] std::string to_ascii_lower(std::string_view text);
[[nodiscard]] bool equals_ascii_nocase(std::string_view a, std::string_view b);
[[nodiscard]] bool has_prefix_ascii_nocase(std::string_view text, std::string_view prefix);

}  // namespace vorla
