// SHA-256 of bytes and the check of bytes against an expected digest text.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "runtime/bytes.hpp"

namespace vorla::runtime {

enum class DigestCheck {
  Match,
  Mismatch,
  Malformed,  // the expected digest is not in an accepted form
};

[[nodiscard]] std::string_view to_text(DigestCheck check);

// The digest as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(ByteView bytes);

// Accepts, after trimming white space, 64 hexadecimal digits in either case, optionally behind
// the lower-case prefix "sha256:".
[[nodiscard]] DigestCheck verify_sha256_bytes(ByteView bytes, std::string_view expected);

}  // namespace vorla::runtime
