/*
 * Checks, decodes, repairs, cuts and writes UTF-8. The checking and reading functions here rest on
 * one scanner, utf8_sequence_length, which measures the sequence at an offset and says how far a
 * malformed one got. The loops advance by that length, or by the malformed part, so they agree on
 * where characters begin. append_utf8 goes the other way, from code point to bytes, and does not
 * use the scanner.
 */
#include "base/utf8.hpp"

namespace vorla {

// Needs i < text.size(), as the first byte is read unchecked. Returns 0 for a malformed or cut-off
// sequence; *maximal is then the number of bytes to skip as one unit, at least 1, so a loop that
// adds it always moves on.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, std::size_t* maximal) {
  std::size_t ignored = 0;
  std::size_t& longest = maximal != nullptr ? *maximal : ignored;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = at(i);
  longest = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past
  // U+10FFFF (F4); C0, C1 and F5..FF never start a sequence.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // For E2 82 41 the second byte fits and longest becomes 2, then 41 fails: the result is 0 with 2
  // bytes to skip, and scanning resumes at 41.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char b = at(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    longest = k + 1;
  }
  return need + 1;
}

// The argument must be exactly one sequence; empty, malformed or longer text gives U+FFFD. E2 82
// AC yields 2 << 12 | 2 << 6 | 2C, which is 20AC.
char32_t utf8_decode(std::string_view sequence) {
  if (sequence.empty() || utf8_sequence_length(sequence, 0) != sequence.size()) return 0xFFFD;
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(sequence[k]));
  };
  switch (sequence.size()) {
    case 1:
      return b(0);
    case 2:
      return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3:
      return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default:
      return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t maximal = 0;
    const std::size_t n = utf8_sequence_length(bytes, i, &maximal);
    if (n == 0) {
      // One U+FFFD stands for the whole malformed part. It takes three bytes, so the result can
      // outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Counts a malformed part as one character, as utf8_lossy does, and so never cuts inside a valid
// sequence. Text with fewer characters gives its full size.
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < chars && i < text.size(); ++count) {
    std::size_t maximal = 0;
    const std::size_t n = utf8_sequence_length(text, i, &maximal);
    i += n == 0 ? maximal : n;
  }
  return i;
}

// Expects a Unicode scalar value; surrogates and values above 10FFFF are not filtered here.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vorla
