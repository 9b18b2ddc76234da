// Byte buffers of the kernel runtime package: archives, kernels and geo files are held whole.
// Plain value types; thread rules are those of std::vector and std::span.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorla::runtime {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Views a text's bytes (file contents read into a std::string, test data) without copying.
[[nodiscard]] inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vorla::runtime
