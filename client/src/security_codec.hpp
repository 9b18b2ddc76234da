// Standard base64 (RFC 4648 section 4, "=" padding) for the encrypted request form. Decoding is
// strict, since a lenient decoder would accept answers the service never sends.
// Internal to the client library; pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla {

[[nodiscard]] std::string base64_encode(std::string_view bytes);

// The bytes, or a description of the first fault ("invalid byte 0x21 at offset 3").
[[nodiscard]] Result<std::string, std::string> base64_decode(std::string_view text);

}  // namespace vorla
