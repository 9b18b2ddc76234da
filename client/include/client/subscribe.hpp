// The account summary ("/user/getSubscribe") and the subscription download.
//
// Both senders are blocking: callers run them inside their own task and pass copies of the
// session's fields. Each builds its own HTTP client, so the caller's upstream proxy applies to
// exactly that call. The helpers below them are pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/errors.hpp"
#include "client/http.hpp"

namespace vorla {

inline constexpr std::string_view kSubscribePath = "/user/getSubscribe";
inline constexpr std::string_view kSubscriptionUserAgent = "Vorlanix/0.1.0 mihomo";

// What the account page and the connection read of the summary.
struct SubscribeInfo {
  std::string subscribe_url;  // trimmed, never empty
  std::string email;          // or "Unknown"
  std::string plan;           // or "无套餐" / "Unknown"
  std::string traffic;        // "上行 {} · 下行 {} · 已用 {} / 总量 {}"
  std::string expires;        // a time text, "未设置" or "Unknown"
  std::string reset_day;      // "{} 天", "无" or "Unknown"
  std::optional<std::string> token;

  friend bool operator==(const SubscribeInfo&, const SubscribeInfo&) = default;
};

// The summary for a session at a normalised base, encrypted with `security` when there is one.
// Blocking.
[[nodiscard]] ClientResult<SubscribeInfo> get_subscribe(
    std::string_view base, const std::optional<SecurityConfig>& security, const SessionAuth& auth,
    std::optional<std::string_view> proxy);

// The subscription text: the YAML mapping as served (trimmed), or the decoded base64 form.
// Blocking.
[[nodiscard]] ClientResult<std::string> fetch_subscription_content(
    std::string_view subscribe_url, std::optional<std::string_view> proxy);

// The summary answer (status and plaintext body) read into a SubscribeInfo; errors are not yet
// cleaned of URLs and secrets (get_subscribe does that).
[[nodiscard]] ClientResult<SubscribeInfo> read_subscribe_answer(std::uint16_t status,
                                                                std::string_view body);

// "512 B", "1.50 KiB" ... "3.00 TiB" (1024 TiB and more stay in TiB).
[[nodiscard]] std::string byte_text(std::uint64_t bytes);

// The request URL of a subscription: unchanged when a "flag=meta" parameter is present, else
// with "flag=meta" added.
[[nodiscard]] std::string subscription_request_url(std::string_view url);

// The base64 form of a subscription (white space anywhere) decoded, when it is at least 16 bytes,
// a multiple of 4, decodes, is UTF-8 and contains "proxies"; otherwise none.
[[nodiscard]] std::optional<std::string> decode_subscription_body(std::string_view text);

}  // namespace vorla
