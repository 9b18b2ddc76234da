// Kernels known only through "mihomo.pid": a leftover of an earlier run (after a crash or a forced
// quit) and a kernel the user may not signal (the helper's root kernel). They are stopped through
// the helper first, then as the user, and a root-owned one through the macOS administrator prompt;
// the one-time elevation note then tells the user, once, that the prompt stood in for the helper.
//
// A pid is signalled only while it still names one of this program's kernels (the installed
// kernel or the helper's, by executable path, kernel_pid_identity): a pid file whose number now
// belongs to another program leads to no signal and no prompt.
//
// No state but the elevation note, which has a mutex of its own (never held with another lock).
// Everything blocks its thread for bounded waits (2.5 s for a leftover, 0.8 s after the
// administrator kill, the helper's exchanges) and, on the prompt road, until the prompt is
// answered. Any thread: the main thread at start-up, sign-out and exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/kernel/kernel_site.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kElevationNote = "TUN 服务不在，已改用一次性管理员授权。";
inline constexpr std::string_view kKernelProcessText = "TUN 未能关闭。内核进程还在。";

// "127.0.0.1:{} 仍在监听。内核未确认退出。" with the port.
[[nodiscard]] std::string kernel_port_text(std::uint16_t port);

// Stops a leftover kernel named by "mihomo.pid" when there is no record: the helper's "StopTun",
// else SIGTERM as the user; the files stay while the pid may still run (admin_kill goes on from
// there). No pid: the files are removed and the helper is not contacted. The first form uses
// KernelSite::current().
void stop_helper_kernel(const std::filesystem::path& data_dir);
void stop_helper_kernel(const std::filesystem::path& data_dir, const KernelSite& site);

// admin_kill for the pid "mihomo.pid" names, when it is not this process and lives; else success.
[[nodiscard]] Status<std::string> stop_root_kernel(const std::filesystem::path& data_dir);
[[nodiscard]] Status<std::string> stop_root_kernel(const std::filesystem::path& data_dir,
                                                   const KernelSite& site);

// Stops a process the user may not signal: the helper's "StopTun", else
// `kill -TERM N; sleep 0.3; kill -KILL N` through osascript with administrator privileges, judged
// by whether the pid is gone afterwards. This process, a pid that is gone and a pid that no longer
// runs a kernel of this program: success at once.
[[nodiscard]] Status<std::string> admin_kill(const std::filesystem::path& data_dir,
                                             std::uint32_t pid);
[[nodiscard]] Status<std::string> admin_kill(const std::filesystem::path& data_dir,
                                             std::uint32_t pid, const KernelSite& site);

// `kill -TERM <pid>` through the kill tool, all streams on the null device; failures ignored, pid
// 0 never signalled. The caller has made sure the pid is its kernel. The first form uses the
// active tool paths.
void kill_term(std::uint32_t pid);
void kill_term(std::uint32_t pid, const ToolPaths& tools);

// The elevation note: set by a successful administrator kill, taken (read and cleared) by the
// next disconnect clean-up. Thread-safe.
void note_admin_elevation();
[[nodiscard]] bool take_elevation_note();
// The note text directly in front of the message.
[[nodiscard]] std::string with_elevation_note(std::string_view message);

}  // namespace vorla::desktop
