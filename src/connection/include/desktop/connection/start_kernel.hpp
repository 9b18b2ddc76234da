// The kernel start procedure (start_kernel): a subscription, a mode and an optional node become a
// running, verified, selected and recorded kernel with the Mac's traffic pointed at it, or a clear
// refusal that leaves the network as it was.
//
// One start at a time: the entry decision sets KernelState's `starting` flag under the kernel lock
// and every way out clears it again (an exception included). Every disconnect raises the start
// generation; the start compares the generation it was given at every step and, when it moved,
// undoes what it began (its kernel stopped, the system proxy restored) and answers "off". The
// kernel is recorded only in the same hold of the lock that finds the generation unchanged, so a
// disconnect comes either before the record (the start stops its own kernel) or after it (the
// disconnect stops the recorded one).
//
// The lock is held only for the entry decision, the generation checks, clearing the flag and the
// record (with its pid file); never across a wait, a tool run or a request. Blocks its thread: the
// occupancy check and the launch run on the blocking pool and are awaited. Any thread but the
// main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "desktop/kernel/kernel_readiness.hpp"
#include "desktop/kernel/kernel_site.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kAlreadyStartingText = "内核正在启动，不会再次启动。网络未改动。";
inline constexpr std::string_view kOccupancyTaskFailedText = "连接前检查没有完成。网络未改动。";
inline constexpr std::string_view kLaunchTaskFailedText = "无法启动内核。";
inline constexpr std::string_view kHelperPidZeroText = "TUN 没有起来。内核已停止，网络未改动。";

// The points of a start after which something outside the program has changed, in their order.
enum class StartStep {
  Leftovers,     // an earlier run's system proxy restored, its kernels stopped
  Occupancy,     // the occupancy check passed (in TUN mode it may have switched a proxy off)
  Installed,     // the configuration built, the kernel binary installed
  Prepared,      // "config.yaml" and the geo files written
  Launched,      // the kernel process runs
  Ready,         // the kernel answered as ready
  NodeSelected,  // the chosen node selected (also when none was to be selected)
  SystemProxy,   // the system proxy points at the kernel (rule and global mode) and routes noted
  Recorded,      // the kernel is recorded in KernelState and "mihomo.pid"
};
[[nodiscard]] std::string_view to_text(StartStep step);

// Called after each step, before that step's generation check, with the start's generation. The
// program installs none; the test harness may, to hold a start at one step.
using StartObserver = std::function<void(StartStep step, Guarded<KernelState>& kernel_state,
                                         std::uint64_t generation)>;

// Test harness only (vorlane-invoke), before any command runs.
void replace_start_observer(StartObserver observer);

// Held by every start's install of the kernel binary and geo files, so two never write one kernel
// folder at once. Never destroyed (an install may outlive its start).
[[nodiscard]] Mutex& kernel_install_lock();

// Where a start meets the world beyond its arguments.
struct StartSite {
  KernelSite kernel;          // launch, readiness, take-down
  ReadinessLimits readiness;  // the wait's clock
  StartObserver observer;     // empty in the program

  // KernelSite::current(), the program's limits and the installed observer.
  [[nodiscard]] static StartSite current();
};

// "已连接。{label}，{route}。" with "节点 {node}。" after it when a node was given.
[[nodiscard]] std::string connected_message(ConnectionMode mode,
                                            const std::optional<std::string>& node);

// The start. `mode` is trimmed ("rule", "global" or "tun"), `node` trimmed and non-empty or none,
// `generation` the start generation that connect_kernel read before anything else.
[[nodiscard]] KernelStatus start_kernel(const std::filesystem::path& data_dir,
                                        std::string_view subscription, std::string_view mode,
                                        const std::optional<std::string>& node,
                                        std::uint64_t generation,
                                        Guarded<KernelState>& kernel_state);
[[nodiscard]] KernelStatus start_kernel(const std::filesystem::path& data_dir,
                                        std::string_view subscription, std::string_view mode,
                                        const std::optional<std::string>& node,
                                        std::uint64_t generation,
                                        Guarded<KernelState>& kernel_state, const StartSite& site);

}  // namespace vorla::desktop
