// Stopping the kernel: TUN switched off through the kernel's controller, the kernel stopped
// whichever way it runs (own child, helper-run, or a leftover known only through "mihomo.pid"),
// the mixed port released.
//
// All waits are bounded (0.4 s after SIGTERM, 2 s for the port, the leftover waits, the helper's
// exchanges); only an administrator prompt waits for the user. Blocks its thread; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/kernel/kernel_site.hpp"
#include "desktop/kernel/kernel_state.hpp"

namespace vorla::desktop {

// A kernel that is told to switch TUN off before it is stopped.
struct TunOffTarget {
  std::string controller;  // "127.0.0.1:<port>"
  std::string secret;
};

// Stops the kernel of a launch (an own child's reaped status is stored in it): SIGTERM, up to
// 0.4 s for its exit (seen the moment it happens), then SIGKILL for an own child; "StopTun", else
// admin_kill, for a helper-run kernel; then the mixed port must be free and no kernel left behind
// "mihomo.pid". Success, or the port or process text.
[[nodiscard]] Status<std::string> stop_kernel_child(KernelLaunch& launch,
                                                    const std::filesystem::path& data_dir,
                                                    const std::optional<TunOffTarget>& tun_off);
[[nodiscard]] Status<std::string> stop_kernel_child(KernelLaunch& launch,
                                                    const std::filesystem::path& data_dir,
                                                    const std::optional<TunOffTarget>& tun_off,
                                                    const KernelSite& site);

// PATCH /configs {"tun":{"enable":false}} to the controller at an "IPv4:port" or "[IPv6]:port"
// address (any other text sends nothing), within 0.4 s to connect, 0.4 s to send and 0.8 s to
// read once; every failure is silent.
void disable_tun_via_controller(std::string_view controller, std::string_view secret);

// Whether the site's mixed port is taken; waits up to 2 s (polled every 40 ms) for it to be free.
[[nodiscard]] bool mixed_port_busy(const KernelSite& site);
[[nodiscard]] bool wait_mixed_port_free(const KernelSite& site);

// Removes "mihomo.pid" and "tun.stop" once nothing of ours is left behind them. The second form
// takes the mixed port's state from a read the caller has just made.
void clear_stale_kernel_files(const std::filesystem::path& data_dir, const KernelSite& site);
void clear_stale_kernel_files(const std::filesystem::path& data_dir, const KernelSite& site,
                              PortState mixed_port);

}  // namespace vorla::desktop
