// The API client's answer checks on arbitrary bodies, with the status taken from the first byte.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/answer_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint16_t status = static_cast<std::uint16_t>(150 + data[0] * 2);  // 150..660
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)vorla::parse_api_response(status, body);
  (void)vorla::check_action_response(status, body);
  (void)vorla::parse_login_response(status, body);
  return 0;
}
