// The subscription decoder (base64 form) and the account summary reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/subscribe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)vorla::decode_subscription_body(text);
  (void)vorla::read_subscribe_answer(200, text);
  (void)vorla::subscription_request_url(text);
  return 0;
}
