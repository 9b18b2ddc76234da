#include "desktop/kernel/kernel_stop.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "desktop/connection_log.hpp"
#include "desktop/kernel/leftover_kernels.hpp"
#include "desktop/kernel/process_waits.hpp"
#include "desktop/proxy_hooks.hpp"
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

std::uint32_t this_pid() { return static_cast<std::uint32_t>(::getpid()); }

// SIGTERM, up to 0.4 s polled every 40 ms, then SIGKILL and a blocking wait. The child is ours and
// not yet reaped, so its pid cannot have been reused: no identity check is needed.
void stop_own_child(OwnChild& child, KernelLaunch& launch, const KernelSite& site) {
  if (child.wait_status || child.pid == 0 || child.pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return;
  }
  kill_term(child.pid, site.tools);
  if (poll_until([&] { return !kernel_alive(launch); }, kChildPoll, kChildGrace)) return;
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
  if (pid != 0 && pid != this_pid() && process_alive(pid)) {
    if (auto killed = admin_kill(data_dir, pid, site); !killed) return killed;
  }
  return std::nullopt;  // on to the port wait
}

bool kernel_left_behind(const fs::path& data_dir, const KernelSite& site) {
  const auto pid = read_pid_file(data_dir);
  return pid && !pid_finished(*pid, data_dir, site);
}

void clear_stale(const fs::path& data_dir, const KernelSite& site) {
  clear_stale_pid_files(data_dir, site.tools, site.mixed_port, site.helper_kernel);
}

// What the record held that the take-down needs, copied under the lock (the launch may change).
struct TakenRecord {
  std::string controller;
  std::string secret;
  std::string mode;
  KernelLaunch launch;
};

struct Outcome {
  KernelPhase phase;
  std::string message;
};

Outcome judge(bool port_held, const Status<std::string>& stop, const Status<std::string>& restore,
              bool tun_wording, const KernelSite& site) {
  using P = KernelPhase;
  if (port_held && stop) return {P::Failed, kernel_port_text(site.mixed_port)};
  if (port_held || (!stop && restore)) return {P::Failed, stop.error()};
  if (!stop) {
    return {P::Failed, "TUN 未能关闭。" + stop.error() + "系统代理恢复失败。" + restore.error()};
  }
  if (restore) {
    return {P::Off, tun_wording ? "已断开。TUN 已关闭，系统代理已按记录恢复。"
                                : "已断开。系统代理已按记录恢复。"};
  }
  return {P::Failed,
          (tun_wording ? "TUN 已关闭。系统代理恢复失败。" : "已断开。系统代理恢复失败。") +
              restore.error()};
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
  clear_stale(data_dir, site);
  return {};
}

Status<std::string> stop_kernel_child(KernelLaunch& launch, const fs::path& data_dir,
                                      const std::optional<TunOffTarget>& tun_off) {
  return stop_kernel_child(launch, data_dir, tun_off, KernelSite::current());
}

KernelStatus disconnect_cleanup(Guarded<KernelState>& kernel_state, const fs::path& data_dir,
                                const KernelSite& site) {
  // Every start in progress sees the new generation and undoes what it began.
  const std::optional<TakenRecord> taken =
      kernel_state.update([](KernelState& k) -> std::optional<TakenRecord> {
        ++k.start_generation;
        const std::shared_ptr<RunningKernel> record = std::exchange(k.running_kernel, nullptr);
        if (!record) return std::nullopt;
        return TakenRecord{record->controller, record->secret, record->mode, record->launch};
      });
  const bool pid_at_start = read_pid_file(data_dir).has_value();

  Status<std::string> stopped;
  if (taken) {
    disable_tun_via_controller(taken->controller, taken->secret);  // in every mode
    KernelLaunch launch = taken->launch;
    stopped = stop_kernel_child(launch, data_dir, std::nullopt, site);
  } else {
    stop_helper_kernel(data_dir, site);
    if (const auto pid = read_pid_file(data_dir);
        pid && *pid != this_pid() && process_alive(*pid)) {
      stopped = admin_kill(data_dir, *pid, site);
    }
    if (pid_at_start) (void)wait_port_free(site, kPortPoll, kPortWait);
  }
  const Status<std::string> restored = restore_system_proxy(data_dir);

  bool port_held = false;
  if (!taken && !pid_at_start) {
    if (stopped) clear_stale(data_dir, site);
  } else if (!stopped) {
    port_held = port_busy(site);
  } else if (port_busy(site)) {
    port_held = true;
  } else {
    clear_stale(data_dir, site);
  }
  Outcome outcome = judge(port_held, stopped, restored, !taken || taken->mode == "tun", site);
  if (take_elevation_note() && outcome.message.find("一次性管理员授权") == std::string::npos) {
    outcome.message += " " + std::string(kElevationNote);
  }
  append_connection_log(data_dir, outcome.phase == KernelPhase::Off ? "ok" : "error",
                        outcome.message);

  KernelStatus status = kernel_off_status();
  status.ok = outcome.phase == KernelPhase::Off;
  status.phase = outcome.phase;
  status.message = std::move(outcome.message);
  return status;
}

KernelStatus disconnect_cleanup(Guarded<KernelState>& kernel_state, const fs::path& data_dir) {
  return disconnect_cleanup(kernel_state, data_dir, KernelSite::current());
}

}  // namespace vorla::desktop
