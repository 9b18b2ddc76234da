// The kernel controller's HTTP client and its authenticated GET. Every controller URL is
// "http://" + the controller address ("127.0.0.1:<port>", used as given) + the path, and every
// request carries "Authorization: Bearer <secret>".
//
// A ControllerClient never uses a proxy (neither an explicit one nor the environment's: the
// system proxy may point at the kernel's own mixed port) and has one total time limit per request,
// connection through the last byte. It is an immutable value: build one per purpose and reuse it
// from one task at a time. Calls block their thread and take no lock; callers copy the address
// and the secret out of KernelState first.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "client/http.hpp"

namespace vorla::desktop {

class ControllerClient {
 public:
  [[nodiscard]] const HttpClient& http() const { return http_; }

 private:
  friend Result<ControllerClient, std::string> controller_client(std::chrono::nanoseconds);
  explicit ControllerClient(HttpClient http) : http_(std::move(http)) {}
  HttpClient http_;
};

// A client whose every request ends within `time_limit` (rounded up to whole milliseconds, at
// least 1). The error is the HTTP client's text.
[[nodiscard]] Result<ControllerClient, std::string> controller_client(
    std::chrono::nanoseconds time_limit);

// The URL "http://{controller}{path}".
[[nodiscard]] std::string controller_url(std::string_view controller, std::string_view path);
// "Bearer {secret}".
[[nodiscard]] std::string controller_authorization(std::string_view secret);

// GET path ("/version", "/configs") with the secret. Status 200-299: the body as text (UTF-8,
// invalid bytes replaced). Any other status: "HTTP {status}", the body left unread. A transport
// failure or a failure while reading: the client's error text. Never retries.
[[nodiscard]] Result<std::string, std::string> controller_get(const ControllerClient& client,
                                                              std::string_view controller,
                                                              std::string_view secret,
                                                              std::string_view path);

}  // namespace vorla::desktop
