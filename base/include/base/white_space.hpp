// Unicode White_Space on UTF-8 text: the property test and trimming at both ends. Only
// well-formed sequences count (base/utf8.hpp), so an overlong or broken encoding of a space is
// never taken for one and bytes that are not UTF-8 are never trimmed. Pure; any thread.
#pragma once

#include <string_view>

namespace vorla {

// True for the 25 code points of Unicode's White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t cp);

// The text without its leading and trailing White_Space (UTF-8 in, a view of it out).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace vorla
