// Byte-level text helpers of the error texts and the HTTP layer: UTF-8 checks, lossy decoding and
// cutting at scalar-value boundaries (the ASCII case folding is in client/text.hpp). Internal to
// the client library; pure functions, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorla {

// Length in bytes of the well-formed UTF-8 sequence starting at text[i], or 0 when the bytes there
// are not one. `maximal` receives the length of the longest valid prefix of a broken sequence (at
// least 1), the unit that one U+FFFD replaces.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i,
                                        std::size_t* maximal) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = at(i);
  *maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char b = at(i + k);
    const unsigned char first_lo = k == 1 ? lo : 0x80;
    const unsigned char first_hi = k == 1 ? hi : 0xBF;
    if (b < first_lo || b > first_hi) return 0;
    *maximal = k + 1;
  }
  return need + 1;
}

// The code point of one well-formed sequence (as measured by utf8_sequence_length).
inline char32_t utf8_decode(std::string_view seq) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(seq[k]));
  };
  switch (seq.size()) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    case 4:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    default:
      return 0xFFFD;
  }
}

inline bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t maximal = 0;
    const std::size_t n = utf8_sequence_length(text, i, &maximal);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t maximal = 0;
    const std::size_t n = utf8_sequence_length(bytes, i, &maximal);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Bytes taken by the first `chars` scalar values of a valid UTF-8 text (the whole size when
// shorter).
inline std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < chars && i < text.size(); ++count) {
    std::size_t maximal = 0;
    const std::size_t n = utf8_sequence_length(text, i, &maximal);
    i += n == 0 ? maximal : n;
  }
  return i;
}

}  // namespace vorla
