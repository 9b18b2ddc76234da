// The desktop side of the root helper's socket protocol: one framed JSON request and one framed
// answer per connection (a 4-byte big-endian length, then the JSON text), with a send limit of
// 5 s and a receive limit per call. Only "Hello", "StartTun", "StopTun" and "Uninstall" are sent.
//
// No state: every call opens its own connection and closes it before it returns. Every call
// blocks the calling thread for at most its limits per single send or receive; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kHelperSocketPath = "/var/run/net.vorlane.client.tun.sock";
// A frame body may be exactly this long, never longer; both directions.
inline constexpr std::size_t kMaxHelperFrame = 262144;
// The only helper version this program works with.
inline constexpr std::string_view kAcceptedHelperVersion = "0.1.2";

// Receive limits per call, in whole seconds; every send waits at most kHelperSendSecs.
inline constexpr int kHelloReceiveSecs = 2;
inline constexpr int kStopTunReceiveSecs = 8;
inline constexpr int kUninstallReceiveSecs = 8;
inline constexpr int kStartTunReceiveSecs = 60;
inline constexpr int kHelperSendSecs = 5;

inline constexpr std::string_view kHelperNotReadyText = "TUN 权限服务没有就绪。网络未改动。";
inline constexpr std::string_view kHelperRefusedText = "TUN 权限服务拒绝了这个客户端。网络未改动。";

// The socket the program talks to: kHelperSocketPath, unless a test program replaced it.
[[nodiscard]] std::filesystem::path helper_socket_path();
// Test programs only (a helper started on a test's own root); none puts kHelperSocketPath back.
void replace_helper_socket_path(std::optional<std::filesystem::path> path);

// A failed exchange: Unreachable (no socket, no connection, a failed send or receive, an announced
// length over the cap, a request that cannot be written), or a message text (an answer that is
// not JSON).
struct HelperFailure {
  std::optional<std::string> message;  // none: Unreachable

  [[nodiscard]] static HelperFailure unreachable() { return {}; }
  [[nodiscard]] bool is_unreachable() const { return !message.has_value(); }
};

// One exchange: the request as compact JSON with sorted keys, the answer parsed whatever its
// shape. The first form uses helper_socket_path().
[[nodiscard]] Result<nlohmann::json, HelperFailure> helper_request(const nlohmann::json& request,
                                                                   int receive_timeout_secs);
[[nodiscard]] Result<nlohmann::json, HelperFailure> helper_request(
    const std::filesystem::path& socket, const nlohmann::json& request, int receive_timeout_secs);

// The requests, {"v": 1, "cmd": ...}; "StartTun" adds "config_path" ("StopTun" never has a pid).
[[nodiscard]] nlohmann::json hello_request();
[[nodiscard]] nlohmann::json stop_tun_request();
[[nodiscard]] nlohmann::json uninstall_request();
[[nodiscard]] nlohmann::json start_tun_request(const std::filesystem::path& config_path);

// True when the answer is an object whose "ok" is the boolean true.
[[nodiscard]] bool reply_ok(const nlohmann::json& answer);

// The outcome of "Hello".
enum class HelperCheckKind { Ready, NeedsUpgrade, NotInstalled, Message };
[[nodiscard]] const char* to_text(HelperCheckKind kind);

struct HelperCheck {
  HelperCheckKind kind = HelperCheckKind::NotInstalled;
  std::string message;  // Message only: the user's text
};

// "Hello" with a 2 s receive limit: Ready only for helper version "0.1.2" answering "ok" true
// without "upgrade_required"; an outdated or stale helper NeedsUpgrade; no helper NotInstalled.
[[nodiscard]] HelperCheck helper_hello();
[[nodiscard]] HelperCheck helper_hello(const std::filesystem::path& socket);

// The outcome of "StopTun".
enum class HelperStop { Stopped, Unavailable, Refused };
[[nodiscard]] const char* to_text(HelperStop stop);

// "Hello" first; only a ready helper gets "StopTun" (8 s receive limit).
[[nodiscard]] HelperStop helper_stop_tun();
[[nodiscard]] HelperStop helper_stop_tun(const std::filesystem::path& socket);

}  // namespace vorla::desktop
