// The delay test of one node of the running kernel (test_proxy_delay): the kernel's controller is
// asked to fetch the connectivity check through the node, and the time it measured is reported
// beside the node ("{} ms", or why not). Never an error: every failure is a reply with ok false.
//
// Takes the kernel lock only for the liveness check and the copy of the controller address and
// secret; the request (8 s at most) runs without it. Blocks its thread; any thread, several at
// once.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kNoNodeToTestText = "没有要测的节点。";
inline constexpr std::string_view kConnectBeforeDelayText = "请先连接后再测延迟。";
inline constexpr std::string_view kKernelSilentText = "内核没有响应。请先连接后再测延迟。";
inline constexpr int kDelayKernelTimeoutMs = 5000;

struct DelayReply {
  bool ok = false;
  std::optional<std::uint64_t> delay_ms;  // set exactly when ok
  std::string message;
  friend bool operator==(const DelayReply&, const DelayReply&) = default;
};

// {"ok", "delayMs" (null unless ok), "message"}.
[[nodiscard]] nlohmann::ordered_json delay_reply_json(const DelayReply& reply);

// "/proxies/{name}/delay?url={check}&timeout=5000&expected=204", both percent-encoded.
[[nodiscard]] std::string delay_path(std::string_view name, std::string_view check_url);

// The reply for the controller's answer: 200 with a positive integer "delay"; 408 and 504 time
// out; any other status shows the answer's trimmed "message", else "测试失败（HTTP {}）。".
[[nodiscard]] DelayReply delay_reply_of(std::uint16_t status, std::string_view body);

// The whole test of `name` (trimmed) against the recorded kernel, through `check_url`.
[[nodiscard]] DelayReply test_proxy_delay(Guarded<KernelState>& kernel_state, std::string_view name,
                                          std::string_view check_url);

}  // namespace vorla::desktop
