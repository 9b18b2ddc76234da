// Request pipeline of the service API client over libcurl: the HTTP client settings (limits and
// proxies), one fresh connection per request, the body cap, and the senders with a session
// (api_request) and without (passport_request), plus the cleaning of error texts.
//
// The senders are plain blocking functions: the caller runs them inside a task (design: async
// tasks), and each builds and drops its own curl handle, so any number may run at once. They take
// no lock of the program's state; callers pass copies. HttpClient is an immutable value.
// No error text returned here holds auth_data, the token, the bearer credential or a password.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/errors.hpp"

namespace vorla {

struct SecurityConfig;  // client/security.hpp

inline constexpr std::string_view kUserAgent = "Vorlanix/0.1.0";
inline constexpr std::size_t kBodyCap = 8 * 1024 * 1024;  // an answer of exactly this size is read

struct SessionAuth {
  std::string auth_data;  // "Bearer " + credential
  std::string token;      // may be empty
};

struct ApiRequest {
  std::optional<std::string> body;  // serialised JSON
  std::string base;                 // normalised API base
  SessionAuth auth;
  std::string method;                // "post" in any case is POST, anything else GET
  std::string path;                  // below the base, begins with "/"
  std::optional<std::string> query;  // without "?", already encoded
  // GET only: the same query as compact JSON. The encrypted form sends it sealed in "q" instead
  // of `query`; the plain form ignores it.
  std::optional<std::string> query_payload;
};

struct RawResponse {
  std::uint16_t status = 0;
  std::string body;  // plaintext (decrypted for an encrypted answer)
};

// Limits of one client. The defaults are those of every service request; other callers (the base
// race, the update check) and tests pass their own.
struct HttpLimits {
  std::chrono::milliseconds total_timeout{30'000};  // connect through the body's last byte
  long max_redirects = 5;
  std::size_t body_cap = kBodyCap;
  // False: an answer whose final status is outside 200-299 ends after its headers; its body is
  // neither waited for nor read (HttpAnswer::body stays empty).
  bool read_error_bodies = true;
};

// How a client picks its proxy: one explicit proxy for everything, or the environment's
// https_proxy / http_proxy / all_proxy rules (loopback bypasses those), or direct; or, built by
// build_direct_http_client, always direct whatever the environment says.
class HttpClient {
 public:
  [[nodiscard]] const HttpLimits& limits() const { return limits_; }
  // The explicit proxy URL (scheme added), "" for an always-direct client, or none when the
  // environment decides.
  [[nodiscard]] const std::optional<std::string>& explicit_proxy() const { return proxy_; }

 private:
  friend ClientResult<HttpClient> build_http_client(std::optional<std::string_view>, HttpLimits);
  friend HttpClient build_direct_http_client(HttpLimits);
  HttpClient(std::optional<std::string> proxy, HttpLimits limits)
      : proxy_(std::move(proxy)), limits_(limits) {}
  std::optional<std::string> proxy_;
  HttpLimits limits_;
};

// A proxy text whose trimmed form is not empty becomes the client's one proxy (without a scheme it
// is read as "http://..."); an invalid one fails with Transport.
[[nodiscard]] ClientResult<HttpClient> build_http_client(std::optional<std::string_view> proxy,
                                                         HttpLimits limits = {});

// A client that never uses a proxy: no explicit one and none from the environment. For local
// peers whose traffic must never pass through the system's or the kernel's own proxy.
[[nodiscard]] HttpClient build_direct_http_client(HttpLimits limits = {});

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  bool post = false;
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::optional<std::string> body;
  // With `post`: the method sent in place of POST ("PUT", "PATCH"), the body sent as for POST.
  std::optional<std::string> method_override;
};

// An answer as received: the final status, its headers (names as sent by the server) and the body,
// read under the cap.
struct HttpAnswer {
  std::uint16_t status = 0;
  HttpHeaders headers;
  std::string body;
  // The first header of that name (ASCII case-insensitive), or none.
  [[nodiscard]] const std::string* header(std::string_view name) const;
};

// Where a request failed: before an answer's headers arrived (Send: connection, TLS, timeout,
// redirect limit, bad header) or while its body was read (Read: lost connection, timeout, cap).
struct HttpFailure {
  enum class Stage { Send, Read } stage;
  // Send: Transport with http_error_message. Read: Transport with the URLs masked, or the cap's Api
  // error "HTTP {}：响应超过 8 MiB". Neither is redacted yet; the sender does that.
  ClientError error;
};

// One request on a fresh connection. Blocking.
[[nodiscard]] Result<HttpAnswer, HttpFailure> send_http(const HttpClient& client,
                                                        const HttpRequest& request);

// The Authorization value: the trimmed auth_data, which must be "Bearer " + something and must
// not be the token (or "Bearer " + token).
[[nodiscard]] ClientResult<std::string> normalize_bearer(const SessionAuth& auth);

[[nodiscard]] bool is_post_method(std::string_view method);

// What no error text of a request with this session may show: auth_data, the token and the
// credential behind "Bearer " (empty entries are skipped by redact_secrets).
[[nodiscard]] std::vector<std::string> session_secrets(const SessionAuth& auth);

// A request with a session: encrypted with `security` when there is one (the caller's
// security_config_from_env for the base, read for each request), else plain. Blocking.
[[nodiscard]] ClientResult<RawResponse> api_request(const ApiRequest& request,
                                                    const std::optional<SecurityConfig>& security);

// An unauthenticated POST to base + path ("/passport/..."); `secrets` (typed password, e-mail
// code) are redacted from every error text. Blocking.
[[nodiscard]] ClientResult<RawResponse> passport_request(
    std::string_view path, std::string_view api_base, const std::vector<std::string>& secrets,
    const std::optional<SecurityConfig>& config, std::string_view body);

// A plain GET with an Authorization value; errors are not masked or redacted (the caller decides).
[[nodiscard]] ClientResult<RawResponse> get_json_plain(const HttpClient& client,
                                                       std::string_view url,
                                                       std::string_view authorization);

// The user-safe text of an HTTP client error: the description, "（cause）" appended when the cause
// adds something, and "HTTP 客户端错误" instead when it holds "password" (any case) or "@".
[[nodiscard]] std::string http_error_message(std::string_view description, std::string_view cause);

// Every "http://" or "https://" URL, up to the next Unicode white space, becomes "[url]".
[[nodiscard]] std::string mask_urls(std::string_view text);

// Every occurrence of each non-empty secret, in list order, becomes "[redacted]".
[[nodiscard]] std::string redact_secrets(std::string_view text,
                                         const std::vector<std::string>& secrets);

// A Transport text or Api message passed through redact_secrets; other kinds unchanged.
[[nodiscard]] ClientError redact_error(ClientError error, const std::vector<std::string>& secrets);

// The registered reason phrase of a status code ("Not Found"), or none for a code without one.
[[nodiscard]] std::optional<std::string_view> http_reason_phrase(std::uint16_t status);

}  // namespace vorla
