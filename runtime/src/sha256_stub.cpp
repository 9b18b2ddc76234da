// Digest check of kernel archives and geo files. OpenSSL computes SHA-256; the form of the
// expected text is checked here before any comparison.
#include "runtime/sha256_stub.hpp"

#include <openssl/evp.h>

#include <array>

#include "base/ascii.hpp"
#include "base/white_space.hpp"

namespace vorla::runtime {
namespace {

constexpr std::string_view kPrefix = "sha256:";

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string_view to_text(DigestCheck check) {
  switch (check) {
    case DigestCheck::Match:
      return "Match";
    case DigestCheck::Mismatch:
      return "Mismatch";
    case DigestCheck::Malformed:
      return "Malformed";
  }
  return "Malformed";
}

std::string sha256_hex(ByteView bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int md_len = 0;
  // EVP_Digest only fails on allocation; an empty digest then never equals 64 digits.
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &md_len, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(md_len * 2);
  for (unsigned int i = 0; i < md_len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0F]);
  }
  return out;
}

DigestCheck verify_sha256_bytes(ByteView bytes, std::string_view expected) {
  std::string_view text = trim_white_space(expected);
  if (text.size() < kPrefix.size()) return DigestCheck::Malformed;
  std::string_view digits;
  if (text.starts_with(kPrefix)) {
    if (text.size() != kPrefix.size() + 64) return DigestCheck::Malformed;
    digits = text.substr(kPrefix.size());
  } else {
    if (text.size() != 64) return DigestCheck::Malformed;
    digits = text;
  }
  std::string wanted;
  wanted.reserve(64);
  for (char c : digits) {
    if (!is_hex_digit(c)) return DigestCheck::Malformed;
    wanted.push_back(to_ascii_lower(c));
  }
  return sha256_hex(bytes) == wanted ? DigestCheck::Match : DigestCheck::Mismatch;
}

}  // namespace vorla::runtime
