/*
 * Converts between bytes and padded base64 text, taking three bytes to four characters through one
 * 24-bit value. Encoding cannot reject its input, while decoding stops at the first fault and
 * describes it. Both directions must agree on the alphabet, which is a table for encoding and
 * ranges in sextet for decoding.
 */
#include "security_codec.hpp"

#include <cstdio>

namespace vorla {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string invalid_byte(unsigned char c, std::size_t offset) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "invalid byte 0x%02x at offset %zu", c, offset);
  return buf;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Through unsigned char, since a plain char of 0x80 or more may be negative and would smear
    // its sign over the other bytes.
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters and "==", two give three and "=": "M" becomes "TQ==",
    // "Ma" becomes "TWE=".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return fail("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int s[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      // "=" counts as padding only in the last two places of the last group. Elsewhere sextet
      // rejects it: "T=Q=" fails at offset 1.
      if (c == '=' && last && k >= 2) {
        s[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return fail(invalid_byte(c, i + k));  // data after padding
      s[k] = sextet(c);
      if (s[k] < 0) return fail(invalid_byte(c, i + k));
    }
    // "TQ==" gives 19 and 16, so v is 0x4D0000 and yields the single byte "M". "TR==" leaves
    // 0x1000 below that byte and is refused.
    const unsigned v = static_cast<unsigned>(s[0]) << 18 | static_cast<unsigned>(s[1]) << 12 |
                       static_cast<unsigned>(s[2]) << 6 | static_cast<unsigned>(s[3]);
    // Bits below the last full byte must be zero: one text per byte string.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      return fail(std::string("invalid trailing bits before the padding"));
    }
    out += static_cast<char>(v >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace vorla
