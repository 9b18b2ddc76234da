// Kernel processes started by the helper: the owned child handles, starting the kernel with its
// fixed command line, collecting exits, and stopping a kernel with SIGTERM then SIGKILL.
// Everything runs on the helper's one thread; LiveChildren's mutex only orders access.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "tunhelper/install.hpp"

namespace vorla::tunhelper::reap {

// One kernel child. Dropping the handle neither waits for nor signals the process: its exit is
// collected later by the loop's housekeeping, which collects any child.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&&) noexcept = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// The kernels this helper process started and has not collected. Unordered.
class LiveChildren {
 public:
  void add(ChildProcess child);
  // Removes the first handle with that pid (swapping the last one into its place).
  void remove(pid_t pid);
  [[nodiscard]] std::vector<pid_t> pids() const;

 private:
  mutable std::mutex mu_;
  std::vector<ChildProcess> children_;  // guarded by mu_
};

struct StopTimings {
  std::chrono::milliseconds term_wait{2000};
  std::chrono::milliseconds kill_wait{500};
  std::chrono::milliseconds poll{20};
};

// Stops pid: SIGTERM, up to term_wait, then SIGKILL, up to kill_wait. A pid that is not this
// helper's child is signalled only while it still runs kernel_path (a pid recorded before a
// restart or reboot may name another program by now); otherwise it counts as gone.
[[nodiscard]] Status<std::string> stop_pid(std::uint32_t pid, const std::string& kernel_path,
                                           const StopTimings& timings = {});
// Whether pid is gone within limit (collected, or no longer signalable).
[[nodiscard]] bool wait_collect(pid_t pid, std::chrono::milliseconds limit,
                                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

struct Reaped {
  std::vector<pid_t> pids;
  bool changed = false;
};
// Collects every exited child and moves an exited recorded kernel to last_mihomo_pid.
[[nodiscard]] Reaped reap_self_exited(install::HelperState& state);
void reap_leftover_zombie(bool flag, std::uint32_t pid);

// Whether a state pid names a kernel: set, not 0, not this helper, and a possible process id.
[[nodiscard]] bool counts_as_kernel(const std::optional<std::uint32_t>& pid);

// Starts the kernel: exactly five items, the first being layout.mihomo; stdin from /dev/null,
// stdout and stderr appended to layout.log. Descriptors of the helper are never inherited
// (everything it opens is close-on-exec). Returns the child's pid or the system error's text.
[[nodiscard]] Result<pid_t, std::string> spawn_kernel(const install::Layout& layout,
                                                      LiveChildren& children,
                                                      const std::vector<std::string>& argv);

}  // namespace vorla::tunhelper::reap
