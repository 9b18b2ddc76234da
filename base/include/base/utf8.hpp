// UTF-8 at the byte level: the well-formedness check, decoding one sequence, lossy decoding and
// cutting at scalar-value boundaries. "Well-formed" is Unicode's definition: no overlong forms,
// no surrogates, nothing above U+10FFFF. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorla {

// Length in bytes of the well-formed sequence starting at text[i] (i < text.size()), or 0 when the
// bytes there are not one. When `maximal` is given it receives the length of the longest valid
// prefix of a broken sequence (at least 1): the unit that one U+FFFD replaces.
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t i,
                                               std::size_t* maximal = nullptr);

// The code point of one well-formed sequence (as measured by utf8_sequence_length); U+FFFD for
// anything else.
[[nodiscard]] char32_t utf8_decode(std::string_view sequence);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes decoded as UTF-8, each maximal invalid subpart replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Bytes taken by the first `chars` scalar values of the text (the whole size when shorter); a
// broken sequence counts as one value, as utf8_lossy would show it.
[[nodiscard]] std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars);

// Appends the UTF-8 form of a scalar value (callers pass no surrogates and nothing above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace vorla
