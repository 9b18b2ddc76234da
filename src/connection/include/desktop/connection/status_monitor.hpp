// The status monitor: one poll of the recorded kernel for kernel_status (the front end asks about
// once a second while connected) and for a start that finds a kernel already running. It checks
// that the kernel lives, reads its traffic totals, connections and memory from the controller,
// turns the totals into rates, checks TUN in TUN mode and lets the route guard look at the system
// proxy and the routes. A dead kernel, TUN switched off behind the program's back, or an alarm of
// the route guard takes the connection down (disconnect_cleanup) inside the poll.
//
// The kernel lock is taken only to read the generation, to check and copy the record, to store
// the traffic sample and to compare the mode; never across a request, a tool run or the clean-up.
// From the controller read on, every step that could act compares the generation of the poll's
// start, so a concurrent disconnect or start makes the poll answer "off" and change nothing.
// Blocks its thread (2 s for "/connections", 500 ms for "/configs", the tool runs on the blocking
// pool); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/kernel/kernel_site.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kTunSwitchedOffText = "TUN 已关闭，不能保持已连接。内核已停止。";
inline constexpr std::string_view kKernelExitedText = "内核已退出。";
inline constexpr std::string_view kKernelExitedCleanText =
    "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。";

// What one "/connections" answer says.
struct ConnectionsReading {
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t memory = 0;
  std::uint64_t proxied = 0;
  std::uint64_t direct = 0;
  friend bool operator==(const ConnectionsReading&, const ConnectionsReading&) = default;
};

// The reading of a body: none when it is not JSON; all zero for a JSON value that is not an
// object; totals and memory only as non-negative integers; a connection counts by the first of its
// "chains" (a non-empty text: "DIRECT" direct, "REJECT" and "REJECT-DROP" nothing, any other
// proxied).
[[nodiscard]] std::optional<ConnectionsReading> read_connections_answer(std::string_view body);

// TUN as a "/configs" body tells it: none when the body is not JSON (the check is skipped); a
// boolean "tun" itself, else the boolean "enable" inside "tun"; true in every other case.
[[nodiscard]] std::optional<bool> tun_state_of_configs(std::string_view body);

// The rates of one poll from the previous sample.
struct RateSample {
  std::uint64_t sample_up = 0;
  std::uint64_t sample_down = 0;
  std::chrono::steady_clock::time_point sample_at;
  std::uint64_t rate_up = 0;
  std::uint64_t rate_down = 0;
};
struct RateStep {
  std::uint64_t rate_up = 0;
  std::uint64_t rate_down = 0;
  bool store = false;  // at least 0.4 s passed: the rates and this poll's totals become the sample
  friend bool operator==(const RateStep&, const RateStep&) = default;
};
[[nodiscard]] RateStep compute_rates(const RateSample& previous, std::uint64_t up_total,
                                     std::uint64_t down_total,
                                     std::chrono::steady_clock::time_point now);

// The message of a take-down after the kernel died, from the clean-up's own message.
[[nodiscard]] std::string kernel_exit_message(std::string_view cleanup_message);

// One poll. The clean-up of a take-down uses `site` (the program's: KernelSite::current()).
[[nodiscard]] KernelStatus monitor_kernel(Guarded<KernelState>& kernel_state,
                                          const std::filesystem::path& data_dir);
[[nodiscard]] KernelStatus monitor_kernel(Guarded<KernelState>& kernel_state,
                                          const std::filesystem::path& data_dir,
                                          const KernelSite& site);

}  // namespace vorla::desktop
