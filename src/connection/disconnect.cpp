// The take-down of the connection: the kernel stopped whichever way it runs, the system proxy
// restored from its backup, the outcome reported as a KernelStatus and a connection-log line; and
// the disconnect_kernel command over it.
#include "desktop/connection/disconnect.hpp"

#include <unistd.h>

#include <exception>
#include <system_error>
#include <thread>

#include "desktop/connection/commands.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/kernel/leftover_kernels.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/connection_log.hpp"
#include "desktop/shell/tasks.hpp"
#include "status_reply.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

// What the record held that the take-down needs, copied under the lock (the launch may change).
struct TakenRecord {
  std::string controller;
  std::string secret;
  ConnectionMode mode;
  KernelLaunch launch;
};

struct Outcome {
  KernelPhase phase;
  std::string message;
};

// The phase and message of a take-down: what the port, the stop and the restore came to.
Outcome outcome_of(bool port_held, const Status<std::string>& stop, const Status<std::string>& restore,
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

// The system proxy restore on a thread of its own: nothing in it waits for the kernel, so it runs
// while the kernel is stopped and the port released. Joined before the outcome is decided, and on
// every way out; a restore that throws rethrows in result().
class RestoreAlongside {
 public:
  explicit RestoreAlongside(const fs::path& data_dir) : data_dir_(data_dir) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: result() restores in the caller's thread.
    }
  }
  ~RestoreAlongside() {
    if (thread_.joinable()) thread_.join();
  }
  RestoreAlongside(const RestoreAlongside&) = delete;
  RestoreAlongside& operator=(const RestoreAlongside&) = delete;

  [[nodiscard]] Status<std::string> result() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      run();
    }
    if (error_) std::rethrow_exception(error_);
    return restored_;
  }

 private:
  void run() noexcept {
    try {
      restored_ = restore_system_proxy(data_dir_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  const fs::path data_dir_;
  Status<std::string> restored_;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

KernelStatus disconnect_cleanup(Guarded<KernelState>& kernel_state, const fs::path& data_dir,
                                const KernelSite& site) {
  // Every start in progress sees the new generation and undoes what it began.
  std::optional<TakenRecord> taken =
      kernel_state.update([](KernelState& k) -> std::optional<TakenRecord> {
        ++k.start_generation;
        const std::shared_ptr<RunningKernel> record = std::exchange(k.running_kernel, nullptr);
        if (!record) return std::nullopt;
        // The kernel goes with the record: the take-down is its owner now.
        return TakenRecord{record->controller, record->secret, record->mode,
                           std::move(record->launch)};
      });
  const bool pid_at_start = read_pid_file(data_dir).has_value();

  RestoreAlongside restore(data_dir);
  Status<std::string> stopped;
  if (taken) {
    disable_tun_via_controller(taken->controller, taken->secret);  // in every mode
    stopped = stop_kernel_child(taken->launch, data_dir, std::nullopt, site);
  } else {
    stop_helper_kernel(data_dir, site);
    if (const auto pid = read_pid_file(data_dir); pid && *pid != own_pid() && process_alive(*pid)) {
      stopped = admin_kill(data_dir, *pid, site);
    }
    if (pid_at_start) (void)wait_mixed_port_free(site);
  }

  // Whether the port is still held: decided once the kernel is stopped, while the restore may
  // still run (it does not touch the port).
  bool port_held = false;
  if (!taken && !pid_at_start) {
    if (stopped) clear_stale_kernel_files(data_dir, site);
  } else if (!stopped) {
    port_held = mixed_port_busy(site);
  } else if (mixed_port_busy(site)) {
    port_held = true;
  } else {
    clear_stale_kernel_files(data_dir, site, PortState::Free);
  }
  const Status<std::string> restored = restore.result();
  Outcome outcome = outcome_of(port_held, stopped, restored, !taken || taken->mode == ConnectionMode::Tun, site);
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

CommandReply cmd_disconnect_kernel(CommandContext& ctx, const NoArgs&) {
  AppState& state = ctx.state;  // lives as long as the process
  // The take-down runs tools and waits: the blocking pool, not this task's worker.
  auto job =
      spawn_blocking([&state] { return disconnect_cleanup(state.kernel_state, state.data_dir); });
  auto status = job.wait();
  if (!status) return fail(std::string("断开没有完成。"));
  return kernel_detail::kernel_status_reply(status.value());
}

}  // namespace vorla::desktop
