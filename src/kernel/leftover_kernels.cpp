#include "desktop/kernel/leftover_kernels.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/io_error.hpp"
#include "base/mutex.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/tun/helper_client.hpp"
#include "desktop/tun/helper_install.hpp"
#include "stop_waits.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel_detail::pid_finished;
using kernel_detail::poll_until;
using kernel_detail::port_busy;

constexpr auto kLeftoverPoll = 50ms;
constexpr auto kLeftoverWait = 2500ms;
constexpr auto kAdminKillWait = 800ms;

// Whether an administrator prompt stood in for the helper since the last take-down reported it.
// Never destroyed: a take-down may still run on a worker while the process ends.
struct ElevationNote {
  Mutex mu;
  bool pending GUARDED_BY(mu) = false;
};
ElevationNote& elevation_note() {
  static auto& note = *new ElevationNote;
  return note;
}

bool names_our_kernel(std::uint32_t pid, const fs::path& data_dir, const KernelSite& site) {
  return kernel_pid_identity(pid, data_dir, site.helper_kernel) == PidIdentity::Kernel;
}

// The pid file's pid while it is alive, not a zombie and still ours; none otherwise.
std::optional<std::uint32_t> live_leftover(const fs::path& data_dir, const KernelSite& site) {
  const auto pid = read_pid_file(data_dir);
  if (!pid || pid_finished(*pid, data_dir, site)) return std::nullopt;
  return pid;
}

// The administrator's kill. Success once the kernel is gone or a zombie, or when osascript ended
// well (the wait that follows decides then); else the user's sentence.
Status<std::string> kill_as_administrator(const fs::path& data_dir, std::uint32_t pid,
                                          const KernelSite& site) {
  // Checked again right before the prompt: root signals whatever holds the number then.
  if (!names_our_kernel(pid, data_dir, site)) return fail(std::string(kKernelProcessText));
  const std::string n = std::to_string(pid);
  const std::string script = "do shell script \"kill -TERM " + n + "; sleep 0.3; kill -KILL " + n +
                             "\" with administrator privileges";
  const ChildRun ran = run_program(site.tools.osascript, {"-e", script});
  if (!ran.ran()) return fail(with_elevation_note("无法关闭 TUN。" + io_error_text(ran.code)));
  if (!ran.succeeded()) {
    const std::string output = utf8_lossy(ran.err + ran.out);
    if (is_user_cancel(output))
      return fail(with_elevation_note("没有获得管理员权限，TUN 未能关闭。"));
    // "kill -KILL" fails, and with it the command, when SIGTERM already ended the kernel: only
    // the kernel still running counts as a failure.
    if (!poll_until([&] { return pid_finished(pid, data_dir, site); }, kLeftoverPoll,
                    kAdminKillWait)) {
      return fail(with_elevation_note("TUN 未能关闭。" + first_output_line(output)));
    }
  }
  note_admin_elevation();
  return {};
}

}  // namespace

std::string kernel_port_text(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + " 仍在监听。内核未确认退出。";
}

void stop_helper_kernel(const fs::path& data_dir, const KernelSite& site) {
  if (!read_pid_file(data_dir)) {
    remove_pid_files(data_dir);
    return;
  }
  const HelperStop stop = helper_stop_tun(site.helper_socket);
  const bool busy = port_busy(site);
  if (stop == HelperStop::Stopped) {
    if (!busy || kernel_detail::wait_port_free(site, kLeftoverPoll, kLeftoverWait)) {
      remove_pid_files(data_dir);
    }
    return;
  }
  if (stop == HelperStop::Unavailable && !busy) {
    remove_pid_files(data_dir);
    return;
  }
  write_stop_marker(data_dir);
  // A root-owned kernel does not react; admin_kill goes on from here.
  if (const auto pid = live_leftover(data_dir, site);
      pid && names_our_kernel(*pid, data_dir, site)) {
    kill_term(*pid, site.tools);
  }
  (void)poll_until(
      [&] {
        const auto pid = read_pid_file(data_dir);
        return !pid || pid_finished(*pid, data_dir, site);
      },
      kLeftoverPoll, kLeftoverWait);
}

void stop_helper_kernel(const fs::path& data_dir) {
  stop_helper_kernel(data_dir, KernelSite::current());
}

Status<std::string> stop_root_kernel(const fs::path& data_dir, const KernelSite& site) {
  const auto pid = read_pid_file(data_dir);
  if (pid && *pid != own_pid() && process_alive(*pid)) return admin_kill(data_dir, *pid, site);
  return {};
}

Status<std::string> stop_root_kernel(const fs::path& data_dir) {
  return stop_root_kernel(data_dir, KernelSite::current());
}

Status<std::string> admin_kill(const fs::path& data_dir, std::uint32_t pid,
                               const KernelSite& site) {
  if (pid == own_pid() || !process_alive(pid)) return {};
  // The number now belongs to another program: our kernel is gone, and that program is not ours
  // to stop.
  if (kernel_pid_identity(pid, data_dir, site.helper_kernel) == PidIdentity::Other) return {};
  const HelperStop stop = helper_stop_tun(site.helper_socket);
  if (stop == HelperStop::Stopped && !port_busy(site)) {
    remove_pid_files(data_dir);
    return {};
  }
  const bool busy = port_busy(site);
  const bool zombie = process_is_zombie(pid, site.tools);
  if (stop == HelperStop::Refused) return fail(with_elevation_note("TUN 未能关闭。"));
  if (busy && zombie) return fail(kernel_port_text(site.mixed_port));
  if (!busy && (stop == HelperStop::Unavailable || zombie)) {
    remove_pid_files(data_dir);
    return {};
  }
  if (busy && stop == HelperStop::Unavailable) {
    if (auto killed = kill_as_administrator(data_dir, pid, site); !killed) return killed;
  }
  (void)poll_until([&] { return !process_alive(pid) || process_is_zombie(pid, site.tools); },
                   kLeftoverPoll, kAdminKillWait);
  if (!process_alive(pid)) return {};  // the files stay for the caller's pid check
  if (process_is_zombie(pid, site.tools)) {
    if (!port_busy(site)) remove_pid_files(data_dir);
    return {};
  }
  if (stop == HelperStop::Stopped && !port_busy(site)) {
    remove_pid_files(data_dir);
    return {};
  }
  if (!port_busy(site) && (stop == HelperStop::Unavailable || process_is_zombie(pid, site.tools))) {
    remove_pid_files(data_dir);
    return {};
  }
  return fail(std::string(kKernelProcessText));
}

Status<std::string> admin_kill(const fs::path& data_dir, std::uint32_t pid) {
  return admin_kill(data_dir, pid, KernelSite::current());
}

void kill_term(std::uint32_t pid, const ToolPaths& tools) {
  if (pid == 0) return;
  (void)run_program(tools.kill, {"-TERM", std::to_string(pid)},
                    {.out = ChildStream::Discard, .err = ChildStream::Discard});
}

void kill_term(std::uint32_t pid) { kill_term(pid, active_tool_paths()); }

void note_admin_elevation() {
  ElevationNote& note = elevation_note();
  MutexLock lock(note.mu);
  note.pending = true;
}

bool take_elevation_note() {
  ElevationNote& note = elevation_note();
  MutexLock lock(note.mu);
  return std::exchange(note.pending, false);
}

std::string with_elevation_note(std::string_view message) {
  return std::string(kElevationNote) + std::string(message);
}

}  // namespace vorla::desktop
