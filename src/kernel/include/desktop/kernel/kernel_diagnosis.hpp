// Why a kernel did not become ready, in one sentence: what its log says (the mixed port announced,
// a TUN device that failed or came up, a mixed port that could not be opened), the excerpt of the
// log the user is shown, and what the one-time elevation left in "elevate.log". The readiness
// wait asks these after every pass; they only read text and files and change nothing.
//
// "Lines" of a text are its pieces between "\n", each without its "\n" or "\r\n". Functions of
// their arguments (and of the files and ports they name); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/tool_paths.hpp"

namespace vorla::desktop {

// The marker lines of the kernel's log.
inline constexpr std::string_view kMixedListeningMarker = "Mixed(http+socks) proxy listening at:";
inline constexpr std::string_view kTunListeningMarker = "[TUN] Tun adapter listening at:";
inline constexpr std::string_view kTunErrorMarker = "Start TUN listening error:";

// An excerpt line is cut to this many characters.
inline constexpr std::size_t kLogExcerptChars = 180;

// The file from `offset` on (from its start when the offset lies beyond its end: the log was cut),
// decoded as UTF-8 with invalid sequences replaced; empty when it cannot be read.
[[nodiscard]] std::string read_log_tail(const std::filesystem::path& log, std::uint64_t offset);

// Some line holds the mixed-port marker and "127.0.0.1:<port>" (not followed by another digit,
// so port 789 is not announced by a line for 7899).
[[nodiscard]] bool mixed_port_announced(std::string_view log, std::uint16_t port);

// A TCP connection to 127.0.0.1:<port> opens within `limit`; it is closed at once.
[[nodiscard]] bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit);

// mixed_port_announced, and the port accepts a connection within 50 ms.
[[nodiscard]] bool mixed_port_ready(std::uint16_t port, std::string_view log);

// No TUN failure (diagnose_tun_failure) and the log holds the TUN listening marker.
[[nodiscard]] bool tun_listening(std::string_view log);

// "TUN 没有起来。{hint}{reason}内核已停止，网络未改动。" for the last TUN error line when no
// success line follows it; the hint is "需要管理员权限。" for a permission failure. None otherwise.
[[nodiscard]] std::optional<std::string> diagnose_tun_failure(std::string_view log);

// For a log that does not announce the port but reports that the mixed port could not be opened:
// "127.0.0.1:{} 已被占用，内核没有绑上。内核已停止。" when the port was taken and still is (a
// conflict that is over gives none), else "混合端口 127.0.0.1:{} 没有监听。内核已停止。". The first
// form asks port_in_use with the active tools, the second with the given ones.
[[nodiscard]] std::optional<std::string> diagnose_mixed_port_failure(std::string_view log,
                                                                     std::uint16_t port);
[[nodiscard]] std::optional<std::string> diagnose_mixed_port_failure(std::string_view log,
                                                                     std::uint16_t port,
                                                                     const ToolPaths& tools);

// The last line that is not blank and names no "password", "uuid" or "secret" (any case), cut to
// kLogExcerptChars characters, after one space; empty when there is none.
[[nodiscard]] std::string log_excerpt(std::string_view log);

// What a kernel that is gone leaves the user: the cancelled elevation, the elevation's failure
// ("elevate.log" in the kernel folder), or "内核启动失败。" with the log excerpt.
[[nodiscard]] std::string read_elevate_log(const std::filesystem::path& data_dir,
                                           std::string_view log);

}  // namespace vorla::desktop
