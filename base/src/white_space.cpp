#include "base/white_space.hpp"

#include <cstddef>

#include "base/utf8.hpp"

namespace vorla {
namespace {

// Length of the white-space sequence at text[i], or 0.
std::size_t white_space_at(std::string_view text, std::size_t i) {
  const std::size_t n = utf8_sequence_length(text, i);
  return n > 0 && is_unicode_white_space(utf8_decode(text.substr(i, n))) ? n : 0;
}

// Length of the white-space sequence that ends at text[end - 1], or 0.
std::size_t white_space_before(std::string_view text, std::size_t end) {
  // A sequence is at most four bytes: step back over up to three continuation bytes.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const std::size_t n = white_space_at(text, start);
  return start + n == end ? n : 0;
}

}  // namespace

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

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = white_space_before(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace vorla
