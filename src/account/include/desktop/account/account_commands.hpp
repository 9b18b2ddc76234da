// The account road of the desktop program: the home reply, the account refresh, the summary with
// its failover between the built-in origins, the subscription fetch, and the session set-up after
// a sign-in or registration. The command bodies (login, register, forget, send_email_verify,
// refresh_home, set_api_base) sit on top of these.
//
// A refresh or failover that finishes after a sign-out (or a sign-in as someone else) must not
// bring the old session back: they write "session.json" and touch the held session only while the
// held session is still the one they started from (same auth_data), checked and written under the
// session lock. A sign-in's own session is always stored (the last sign-in wins).
//
// All functions are blocking and thread-safe: they run inside their caller's task on copies, and
// take the session lock only to check and replace the held session (with its file write).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "client/answer_checks.hpp"
#include "client/http.hpp"
#include "client/subscribe.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kKernelIdleText = "未连接。mihomo 尚未启动。";
inline constexpr std::string_view kRefreshedNote = "已刷新账号、套餐和流量。";

struct HomeReply {
  bool ok = false;
  bool relogin = false;
  std::string message;
  std::string email;
  std::string plan;
  std::string traffic;
  std::string expires;
  std::string reset_day;
  std::string api_base;
  std::string kernel = std::string(kKernelIdleText);
};

[[nodiscard]] HomeReply failed_home_reply(std::string api_base, std::string message, bool relogin,
                                          std::string email);
[[nodiscard]] HomeReply home_reply_from_session(const Session& session, std::string message);
// ok false, relogin false, the message, and the session's texts: a sign-in that still stands.
[[nodiscard]] HomeReply kept_sign_in_reply(const Session& session, std::string message);
[[nodiscard]] nlohmann::ordered_json serialize_home_reply(const HomeReply& reply);

// The summary at `base`; on a transport failure at one of `builtin_origins` (exact text), the
// other built-in bases are tried one by one, and a success there moves `session` (the caller's
// copy), "api-base.json", and, while the held session is still `session`'s, "session.json" and
// the held session's base.
[[nodiscard]] ClientResult<SubscribeInfo> get_subscribe_with_failover(
    AppState& state, Session& session, std::string_view base, const SessionAuth& credentials,
    std::optional<std::string_view> proxy, const std::vector<std::string>& builtin_origins);
// The same with the commands' origins (api_addresses()).
[[nodiscard]] ClientResult<SubscribeInfo> get_subscribe_with_failover(
    AppState& state, Session& session, std::string_view base, const SessionAuth& credentials,
    std::optional<std::string_view> proxy);

struct SubscriptionContent {
  std::string text;
};
struct SummaryFailed {
  ClientError error;
};
struct NoSubscribeUrl {};
struct DownloadFailed {
  ClientError error;
};
using SubscriptionFetch =
    std::variant<SubscriptionContent, SummaryFailed, NoSubscribeUrl, DownloadFailed>;

[[nodiscard]] SubscriptionFetch fetch_subscription(AppState& state, Session& session,
                                                   std::string_view base,
                                                   const SessionAuth& credentials,
                                                   std::optional<std::string_view> proxy);

// Copies a fetched summary into `session` (success: the note), or the failure reply.
[[nodiscard]] Result<std::string, HomeReply> refresh_session(AppState& state, std::string_view base,
                                                             const SessionAuth& credentials,
                                                             Session& session);

// Writes "session.json", then holds the session. Error: "无法保存本地会话：{}".
[[nodiscard]] Status<std::string> save_session(AppState& state, const Session& session);

// Makes an already normalised base the API base, as set_api_base and the base race do: rewrites
// "api-base.json", then, under the session lock, gives the held session (if any) that base and
// rewrites "session.json". Error: the failing write's text, as it is; after a failure of the
// session file the held session keeps the new base.
[[nodiscard]] Status<std::string> move_to_api_base(AppState& state, const std::string& base);

// Builds the signed-in session from a sign-in answer, refreshes it, stores it and starts the
// prefetch (`start_prefetch`). The subscription cache belongs to one account: a sign-in to
// another account than the one held (or with none held) removes it before the prefetch starts.
[[nodiscard]] HomeReply set_up_session(AppState& state, const LoginAnswer& answer,
                                       const std::string& base, const std::string& email,
                                       const std::string& message,
                                       void (*start_prefetch)(AppState&));

// refresh_home's whole work. Never fails.
[[nodiscard]] HomeReply refresh_home(AppState& state);

}  // namespace vorla::desktop
