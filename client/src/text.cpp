/*
 * Trims Unicode white space from UTF-8 text and compares text without regard to the case of ASCII
 * letters. Trimming decodes forward from the front and backs up over continuation bytes from the
 * end; bytes that do not decode count as text and stop it. The result is a view into the caller's
 * buffer and must not outlive it.
 */
#include "client/text.hpp"

#include <cstdint>

namespace vorla {

bool is_unicode_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Decodes the code point starting at text[i]; returns its length, or 0 when the bytes there are not
// a well-formed UTF-8 sequence.
size_t decode_at(std::string_view text, size_t i, char32_t& cp) {
  const auto b0 = static_cast<uint8_t>(text[i]);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  if (len == 1) {
    cp = b0;
    return 1;
  }
  // The mask drops the length bits of the lead byte: for E3 80 80 it is 0x7F >> 3 = 0x0F, so cp
  // goes 0x3, 0xC0, 0x3000.
  cp = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return len;
}

// Length of the white-space code point that ends at text[end-1], or 0.
size_t white_space_before(std::string_view text, size_t end) {
  size_t start = end;
  for (size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<uint8_t>(text[start]) & 0xC0) != 0x80) break;
  }
  char32_t cp = 0;
  const size_t len = decode_at(text, start, cp);
  // The sequence must reach exactly to end. For 'A' followed by a stray 0x80, start lands on 'A'
  // with length 1 while two bytes were stepped over, so the answer is 0.
  return (len == end - start && len > 0 && is_unicode_white_space(cp)) ? len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const size_t len = decode_at(text, begin, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t len = white_space_before(text, end);
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // Lowering keeps the byte count, so unequal sizes settle the answer before two copies are made.
  return a.size() == b.size() && to_ascii_lower(a) == to_ascii_lower(b);
}

bool has_prefix_ascii_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ascii_nocase(text.substr(0, prefix.size()), prefix);
}

}  // namespace vorla
