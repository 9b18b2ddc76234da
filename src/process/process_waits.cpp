// The process tests (liveness, zombie state, which executable a pid runs) and the pid file.
#include "desktop/process/process_waits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "base/ascii.hpp"
#include "base/atomic_file.hpp"
#include "base/io_error.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/private_file.hpp"
#include "desktop/process/kernel_paths.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

// kill() reads 0 as "my process group" and a negative pid as a group: neither may come from a
// pid file.
bool signalable(std::uint32_t pid) {
  return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX);
}

// The path with symbolic links resolved where it exists (the platform reports a process's
// executable that way), else as given.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p, ec);
  return ec ? p : canonical;
}

}  // namespace

std::string_view to_text(PidIdentity identity) {
  switch (identity) {
    case PidIdentity::Kernel:
      return "Kernel";
    case PidIdentity::Other:
      return "Other";
    case PidIdentity::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool process_alive(std::uint32_t pid) {
  if (!signalable(pid)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

bool process_is_zombie(std::uint32_t pid, const ToolPaths& tools) {
  if (pid == 0) return false;
  const ChildRun run = run_program(tools.ps, {"-o", "stat=", "-p", std::to_string(pid)},
                                   {.err = ChildStream::Discard});
  if (!run.ran()) return false;  // whatever its exit status, its output tells
  return trim_white_space(utf8_lossy(run.out)).starts_with("Z");
}

bool process_is_zombie(std::uint32_t pid) { return process_is_zombie(pid, active_tool_paths()); }

PidIdentity pid_identity(std::uint32_t pid, std::span<const fs::path> kernel_executables) {
  if (!signalable(pid)) return PidIdentity::Unknown;
  const std::optional<fs::path> exe = process_executable(pid);
  if (!exe) return PidIdentity::Unknown;
  std::string running = exe->string();
  // Linux names an executable that was replaced or removed since the process started with this
  // suffix; the installed kernel is replaced by a rename while an older one may still run.
  constexpr std::string_view kDeleted = " (deleted)";
  if (running.ends_with(kDeleted)) running.resize(running.size() - kDeleted.size());
  for (const fs::path& kernel : kernel_executables) {
    if (running == kernel.string() || running == resolved(kernel).string()) {
      return PidIdentity::Kernel;
    }
  }
  return PidIdentity::Other;
}

PidIdentity kernel_pid_identity(std::uint32_t pid, const fs::path& data_dir,
                                const fs::path& helper_kernel) {
  const fs::path kernels[] = {kernel_paths(data_dir).binary, helper_kernel};
  return pid_identity(pid, kernels);
}

PidIdentity kernel_pid_identity(std::uint32_t pid, const fs::path& data_dir) {
  return kernel_pid_identity(pid, data_dir, fs::path(kHelperKernelPath));
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_pid_file(const fs::path& data_dir) {
  const Result<std::string, std::string> text = read_whole_file(kernel_paths(data_dir).pid_file);
  if (!text) return std::nullopt;
  return parse_pid_text(*text);
}

Status<std::string> write_pid_file(const fs::path& data_dir, std::uint32_t pid) {
  AtomicWrite how;
  how.mode = 0600;
  how.durability = Durability::None;
  if (auto w = write_file_atomic(kernel_paths(data_dir).pid_file, std::to_string(pid), how); !w) {
    return fail(io_error_text(w.error()));
  }
  return {};
}

void write_stop_marker(const fs::path& data_dir) {
  const fs::path marker = kernel_paths(data_dir).tun_stop;
  UniqueFd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd) (void)write_all_fd(fd.get(), "stop");
}

void remove_pid_files(const fs::path& data_dir) {
  const KernelPaths paths = kernel_paths(data_dir);
  std::error_code ec;
  fs::remove(paths.pid_file, ec);
  fs::remove(paths.tun_stop, ec);
}

void clear_stale_pid_files(const fs::path& data_dir, const ToolPaths& tools,
                           std::uint16_t mixed_port) {
  clear_stale_pid_files(data_dir, tools, mixed_port, fs::path(kHelperKernelPath));
}

void clear_stale_pid_files(const fs::path& data_dir, const ToolPaths& tools,
                           std::uint16_t mixed_port, const fs::path& helper_kernel) {
  clear_stale_pid_files(data_dir, tools,
                        port_in_use(mixed_port, tools) ? PortState::Taken : PortState::Free,
                        helper_kernel);
}

void clear_stale_pid_files(const fs::path& data_dir, const ToolPaths& tools, PortState mixed_port,
                           const fs::path& helper_kernel) {
  if (mixed_port == PortState::Taken) return;
  const std::optional<std::uint32_t> pid = read_pid_file(data_dir);
  if (!pid || !process_alive(*pid) || process_is_zombie(*pid, tools)) {
    remove_pid_files(data_dir);
    return;
  }
  // Alive and not a zombie: the record stays unless the pid now runs something else (it was
  // reused). A pid whose executable cannot be read (another user's, such as the root helper's
  // kernel on Linux) keeps it.
  if (kernel_pid_identity(*pid, data_dir, helper_kernel) == PidIdentity::Other) {
    remove_pid_files(data_dir);
  }
}

void clear_stale_pid_files(const fs::path& data_dir) {
  clear_stale_pid_files(data_dir, active_tool_paths(), kMixedPort);
}

}  // namespace vorla::desktop
