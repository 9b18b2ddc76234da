// The waits of the take-down: polls on the monotonic clock (an interrupted sleep goes on for its
// rest), and the questions they ask about the mixed port and a recorded pid. Internal to the
// kernel module; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "desktop/kernel/kernel_site.hpp"
#include "desktop/process/process_waits.hpp"

namespace vorla::desktop::kernel_detail {

// Checks `done` at once, then after every `interval` until `limit` has passed since the first
// check; its last answer.
template <class F>
bool poll_until(F&& done, std::chrono::milliseconds interval, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(interval);
  }
}

inline bool port_busy(const KernelSite& site) { return port_in_use(site.mixed_port, site.tools); }

inline bool wait_port_free(const KernelSite& site, std::chrono::milliseconds interval,
                           std::chrono::milliseconds limit) {
  return poll_until([&] { return !port_busy(site); }, interval, limit);
}

// Gone, a zombie, or now running another program: nothing of ours is left behind the pid.
inline bool pid_finished(std::uint32_t pid, const std::filesystem::path& data_dir,
                         const KernelSite& site) {
  return !process_alive(pid) || process_is_zombie(pid, site.tools) ||
         kernel_pid_identity(pid, data_dir, site.helper_kernel) == PidIdentity::Other;
}

}  // namespace vorla::desktop::kernel_detail
