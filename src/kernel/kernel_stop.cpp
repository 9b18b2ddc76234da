#include "desktop/kernel/kernel_stop.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "desktop/kernel/leftover_kernels.hpp"
#include "desktop/process/child_exit.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/tun/helper_client.hpp"
#include "stop_waits.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel_detail::pid_finished;
using kernel_detail::poll_until;
using kernel_detail::port_busy;
using kernel_detail::wait_port_free;

constexpr auto kChildPoll = 40ms;
constexpr auto kChildGrace = 400ms;
constexpr auto kPortPoll = 40ms;
constexpr auto kPortWait = 2s;

// Whether the child ends within `limit`: the platform reports the moment it exits; where it cannot
// watch the child, a non-blocking check every 40 ms. The exit found is stored in the launch.
bool exits_within(KernelLaunch& launch, std::uint32_t pid, std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  if (!kernel_alive(launch)) return true;
  if (wait_child_exit(pid, limit) != ChildExitWait::Unsupported && !kernel_alive(launch)) {
    return true;
  }
  const auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start);
  if (left <= std::chrono::milliseconds::zero()) return !kernel_alive(launch);
  return poll_until([&] { return !kernel_alive(launch); }, kChildPoll, left);
}

// SIGTERM, up to 0.4 s for the exit, then SIGKILL and a blocking wait. The child is ours and not
// yet reaped, so its pid cannot have been reused: no identity check is needed.
void stop_own_child(OwnChild& child, KernelLaunch& launch, const KernelSite& site) {
  if (child.wait_status || child.pid == 0 || child.pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return;
  }
  kill_term(child.pid, site.tools);
  if (exits_within(launch, child.pid, kChildGrace)) return;
  ::kill(static_cast<pid_t>(child.pid), SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(child.pid), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r > 0) child.wait_status = status;
}

// The helper stops its own kernel; a helper that cannot is stood in for by admin_kill.
std::optional<Status<std::string>> stop_helper_run(const HelperRun& run, const fs::path& data_dir,
                                                   const KernelSite& site) {
  if (helper_stop_tun(site.helper_socket) == HelperStop::Stopped) {
    if (!wait_port_free(site, kPortPoll, kPortWait)) return fail(kernel_port_text(site.mixed_port));
    remove_pid_files(data_dir);
    return Status<std::string>{};
  }
  const std::uint32_t pid = read_pid_file(data_dir).value_or(run.pid);
  if (pid != 0 && pid != own_pid() && process_alive(pid)) {
    if (auto killed = admin_kill(data_dir, pid, site); !killed) return killed;
  }
  return std::nullopt;  // on to the port wait
}

bool kernel_left_behind(const fs::path& data_dir, const KernelSite& site) {
  const auto pid = read_pid_file(data_dir);
  return pid && !pid_finished(*pid, data_dir, site);
}

}  // namespace

Status<std::string> stop_kernel_child(KernelLaunch& launch, const fs::path& data_dir,
                                      const std::optional<TunOffTarget>& tun_off,
                                      const KernelSite& site) {
  if (tun_off) disable_tun_via_controller(tun_off->controller, tun_off->secret);
  write_stop_marker(data_dir);
  if (auto* child = std::get_if<OwnChild>(&launch)) {
    stop_own_child(*child, launch, site);
  } else if (auto done = stop_helper_run(std::get<HelperRun>(launch), data_dir, site)) {
    return *done;
  }
  if (!wait_port_free(site, kPortPoll, kPortWait)) return fail(kernel_port_text(site.mixed_port));
  if (kernel_left_behind(data_dir, site)) return fail(std::string(kKernelProcessText));
  // The wait's last read found the port free.
  clear_stale_kernel_files(data_dir, site, PortState::Free);
  return {};
}

Status<std::string> stop_kernel_child(KernelLaunch& launch, const fs::path& data_dir,
                                      const std::optional<TunOffTarget>& tun_off) {
  return stop_kernel_child(launch, data_dir, tun_off, KernelSite::current());
}

bool mixed_port_busy(const KernelSite& site) { return port_busy(site); }

bool wait_mixed_port_free(const KernelSite& site) {
  return wait_port_free(site, kPortPoll, kPortWait);
}

void clear_stale_kernel_files(const fs::path& data_dir, const KernelSite& site) {
  clear_stale_pid_files(data_dir, site.tools, site.mixed_port, site.helper_kernel);
}

void clear_stale_kernel_files(const fs::path& data_dir, const KernelSite& site,
                              PortState mixed_port) {
  clear_stale_pid_files(data_dir, site.tools, mixed_port, site.helper_kernel);
}

}  // namespace vorla::desktop
