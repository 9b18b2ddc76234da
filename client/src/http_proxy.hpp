// Proxy choice of the request pipeline: the explicit proxy of a client, or the environment's
// https_proxy / http_proxy / all_proxy rules (lower case first), with loopback bypassing them.
// Internal to the client library; reads the environment, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla {

// The proxy URL (with "http://" added when the text has no scheme), or the parser's description
// of why it is not one. The description never repeats the text, which may hold a password.
[[nodiscard]] Result<std::string, std::string> parse_proxy_url(std::string_view text);

struct ProxyChoice {
  std::string url;       // "" = direct
  std::string no_proxy;  // hosts that bypass `url`
};

// The proxy for a request to `request_url`.
[[nodiscard]] ProxyChoice choose_proxy(const std::optional<std::string>& explicit_proxy,
                                       std::string_view request_url);

}  // namespace vorla
