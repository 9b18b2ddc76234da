// The mode switch of a running connection (set_kernel_mode): the kernel's controller gets the new
// routing mode (and, leaving TUN mode, TUN switched off), "config.yaml" is kept in step, the system
// proxy points at the kernel again when the new mode uses it, and the record takes the new mode and
// route snapshot. Switching into TUN mode needs a new connection and is refused.
//
// Takes the kernel lock only to copy the record's fields and to store the new mode and snapshot;
// the controller request (3 s at most), the file work and the tool runs go without it. Does not
// compare the start generation: a disconnect meanwhile removes the record and nothing is stored.
// Blocks its thread; any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/shell/connection_mode.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kNotConnectedText = "内核未连接。";
inline constexpr std::string_view kTunNeedsReconnectText =
    "TUN 需要重新连接后才会改系统路由。请先断开，再选择 TUN 连接。网络未改动。";

// The PATCH body: {"mode": kernel mode} and, unless TUN mode is requested,
// "tun": {"enable": false}.
[[nodiscard]] nlohmann::ordered_json mode_switch_body(ConnectionMode requested_mode,
                                                      std::string_view kernel_mode);

// "规则", "全局" or "TUN".
[[nodiscard]] std::string_view mode_label(ConnectionMode mode);

// The switch to `mode` (trimmed); success, or the one sentence the call is rejected with.
[[nodiscard]] Status<std::string> set_kernel_mode(Guarded<KernelState>& kernel_state,
                                                  const std::filesystem::path& data_dir,
                                                  std::string_view mode);

}  // namespace vorla::desktop
