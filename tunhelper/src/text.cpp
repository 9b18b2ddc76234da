/*
 * Checks, repairs and trims text as UTF-8 without changing its input. One strict decoder sits
 * under all of it: it reports the length of a well-formed sequence or 0, and each caller decides
 * what 0 means, be it a refusal, a replacement mark or the end of trimming. The trimmed result is
 * a view into the caller's text and must not outlive it.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>

namespace vorla::tunhelper::text {
namespace {

// These are the code points with Unicode's White_Space property; the zero-width space U+200B is
// not among them.
bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the well-formed sequence starting at s[i]; returns its length, 0 when there is none.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte's high bits give the length. A stray continuation byte (0x80 to 0xBF) or a lead
  // from 0xF8 up gives 0, and the size test stops a cut-off sequence before its missing bytes are
  // read.
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload, then each following byte adds six bits. E2 82 AC goes 0x2,
  // 0x82, 0x20AC.
  cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = decode_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = decode_at(bytes, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte, not by the length the lead byte promised, so a valid character right
      // after a broken one survives. A text ending in E2 82 gets two marks.
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string slashed_text(std::string_view path) {
  std::string t = lossy_utf8(path);
  // Replacing single bytes is sound because in valid UTF-8 the byte of a backslash never occurs
  // inside a longer sequence.
  std::replace(t.begin(), t.end(), '\\', '/');
  return t;
}

std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    std::uint32_t cp = 0;
    std::size_t len = decode_at(s, 0, cp);
    if (len == 0 || !is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    std::size_t start = s.size() - 1;
    // Goes back over continuation bytes, at most to four bytes from the end, the longest sequence
    // there is.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      --start;
    }
    std::uint32_t cp = 0;
    std::size_t len = decode_at(s, start, cp);
    // The sequence must reach exactly to the end. For a space followed by a stray 0x80, start
    // lands on the space with length 1, one byte short, so trimming stops and keeps both.
    if (len == 0 || start + len != s.size() || !is_white_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace vorla::tunhelper::text
