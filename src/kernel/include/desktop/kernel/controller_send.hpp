// A controller request with a JSON body (the start's node selection, the mode switch): the method
// ("PUT", "PATCH"), the secret's Authorization header, the body as given. The answer's body is
// never read. Blocks its thread within the client's limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/kernel/controller_client.hpp"

namespace vorla::desktop {

// The answer's status, or the client's error text when no answer came.
[[nodiscard]] Result<std::uint16_t, std::string> controller_send(
    const ControllerClient& client, std::string_view method, std::string_view controller,
    std::string_view secret, std::string_view path, std::string body);

}  // namespace vorla::desktop
