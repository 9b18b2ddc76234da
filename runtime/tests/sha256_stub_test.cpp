// The digest check: accepted forms of the expected text, and bytes that differ by one byte.
#include "runtime/sha256_stub.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorla::runtime {
namespace {

// SHA-256 of "abc" (FIPS 180-2 example).
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF. Decimal digits pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The comparison is exact, so it also fixes the output form: 64 lower-case digits without a
// prefix.
TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(sha256_hex(as_bytes("abc")), kAbc);
  EXPECT_EQ(sha256_hex(as_bytes("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Malformed means the expected text is not a usable digest, whatever the bytes are; Mismatch means
// it is well formed but belongs to other bytes.
TEST(VerifySha256Bytes, AcceptedFormsAndRefusals) {
  const std::string d = kAbc;
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
    DigestCheck want;
  };
  // Digits may be in either case and outer white space is dropped, but the prefix must be lower
  // case. The "inner space" row has 32 + 1 + 31 = 64 characters, so a length check alone would
  // accept it and each character has to be tested.
  const Case cases[] = {
      {"lower-case digits", "abc", d, DigestCheck::Match},
      {"upper-case digits", "abc", upper(d), DigestCheck::Match},
      {"prefix with upper-case digits", "abc", "sha256:" + upper(d), DigestCheck::Match},
      {"prefix with lower-case digits", "abc", "sha256:" + d, DigestCheck::Match},
      {"surrounding spaces", "abc", "  " + d + " ", DigestCheck::Match},
      {"trailing line feed", "abc", "sha256:" + d + "\n", DigestCheck::Match},
      {"tampered byte", "abd", d, DigestCheck::Mismatch},
      {"extra byte", "abc\n", d, DigestCheck::Mismatch},
      {"empty bytes", "", d, DigestCheck::Mismatch},
      {"all-zero pin", "abc", std::string(64, '0'), DigestCheck::Mismatch},
      {"63 digits", "abc", d.substr(1), DigestCheck::Malformed},
      {"65 digits", "abc", d + "0", DigestCheck::Malformed},
      {"prefix in capitals", "abc", "SHA256:" + d, DigestCheck::Malformed},
      {"prefix in mixed case", "abc", "Sha256:" + d, DigestCheck::Malformed},
      {"prefix with 63 digits", "abc", "sha256:" + d.substr(1), DigestCheck::Malformed},
      {"non-hex digit", "abc", "g" + d.substr(1), DigestCheck::Malformed},
      {"inner space", "abc", d.substr(0, 32) + " " + d.substr(33), DigestCheck::Malformed},
      {"too short", "abc", "sha256", DigestCheck::Malformed},
      {"empty", "abc", "", DigestCheck::Malformed},
      {"only the prefix", "abc", "sha256:", DigestCheck::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the outcomes as text, so a failed row shows readable names.
    EXPECT_EQ(to_text(verify_sha256_bytes(as_bytes(c.bytes), c.expected)), to_text(c.want));
  }
}

}  // namespace
}  // namespace vorla::runtime
