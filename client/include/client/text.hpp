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

}  // namespace vorla
