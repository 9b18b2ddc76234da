// Port and process tests of the kernel's start and take-down: is a local TCP port taken (the
// system's socket table through netstat, with a bind test for the one ambiguous case), does a pid
// still live, is it a zombie, does it still run our kernel; and the kernel folder's pid file
// "mihomo.pid" with its stop marker "tun.stop".
//
// Outside tools are run by their ToolPaths entry, never through the shell or PATH; the overloads
// without ToolPaths use active_tool_paths(). Every test blocks its thread while its tool runs and
// keeps no state: any thread, any time. The bind test closes its socket before it answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/tool_paths.hpp"

namespace vorla::desktop {

// The kernel's mixed port, the one the callers mostly ask about.
inline constexpr std::uint16_t kMixedPort = 7899;

// --- port_in_use -------------------------------------------------------------------------------

// True when the port counts as taken. Never fails: no usable netstat output, or a failed bind
// test, counts as taken.
[[nodiscard]] bool port_in_use(std::uint16_t port);
[[nodiscard]] bool port_in_use(std::uint16_t port, const ToolPaths& tools);

// Output of `netstat -an -p tcp` (stdin the null device, stderr discarded), decoded as UTF-8 with
// invalid sequences replaced; none unless the program ran and exited with status 0.
[[nodiscard]] std::optional<std::string> run_netstat(const std::filesystem::path& program);

struct NetstatAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const NetstatAddress&, const NetstatAddress&) = default;
};

// "[host]:port", "host:port" or the macOS "host.port"; none when no port 0 to 65535 is found.
[[nodiscard]] std::optional<NetstatAddress> parse_netstat_address(std::string_view text);

// What the socket table says about one port.
enum class PortVerdict {
  Taken,     // a local listener, or a local connection beside an IPv6-any listener
  Free,      // no IPv6-any listener
  BindTest,  // only an IPv6-any listener: a bind on 127.0.0.1 decides
};
[[nodiscard]] std::string_view to_text(PortVerdict verdict);
[[nodiscard]] PortVerdict netstat_port_verdict(std::string_view netstat_output, std::uint16_t port);

// Binds and listens on 127.0.0.1:port (SO_REUSEADDR, backlog 128) and closes at once: true when
// that works.
[[nodiscard]] bool loopback_bind_works(std::uint16_t port);

// One read of the socket table: netstat runs once, and in_use answers port_in_use for any port
// from that read. A caller that asks about several ports at one moment, or that needs again what
// a read it just made found, runs netstat once. A plain value; any thread.
class PortTable {
 public:
  // Runs netstat now (only the one of `tools`).
  [[nodiscard]] static PortTable read(const ToolPaths& tools);
  // port_in_use's answer from this read: taken without usable output; the bind test, where the
  // table leaves the answer open, runs now.
  [[nodiscard]] bool in_use(std::uint16_t port) const;

 private:
  explicit PortTable(std::optional<std::string> output) : netstat_output_(std::move(output)) {}
  std::optional<std::string> netstat_output_;
};

// A port's state as a read the caller has just made found it.
enum class PortState { Taken, Free };

// --- processes ---------------------------------------------------------------------------------

// This program's own pid (never signalled on the word of a pid file).
[[nodiscard]] std::uint32_t own_pid();

// The liveness test: signal 0 succeeds, or fails with EPERM (a process of another user, such as
// the root helper's kernel). Pid 0 and pids above the signed range are never signalled: kill()
// would read them as a process group.
[[nodiscard]] bool process_alive(std::uint32_t pid);

// True when `ps -o stat= -p PID` prints a state that begins with "Z"; false for pid 0, for any
// other answer and when ps cannot run.
[[nodiscard]] bool process_is_zombie(std::uint32_t pid);
[[nodiscard]] bool process_is_zombie(std::uint32_t pid, const ToolPaths& tools);

// The executable file a process runs, as the platform reports it; none when the process is gone
// (a zombie included) or its executable cannot be read. macOS reports it for every user's process
// (proc_pidpath needs no rights over the process). Linux lets only the owner or root read
// /proc/PID/exe (" (deleted)" kept); for another user's process, such as the helper's root kernel,
// it answers the absolute path the process was started as (argv[0], which the helper sets to its
// kernel's path), so that such a kernel can be recognised as on the Mac. One small platform
// function: process_exe_linux.cpp / process_exe_macos.cpp.
[[nodiscard]] std::optional<std::filesystem::path> process_executable(std::uint32_t pid);

// Whether a recorded pid still names a kernel this program knows, judged by its executable path.
enum class PidIdentity {
  Kernel,   // it runs one of the given kernel executables (or one replaced since it started)
  Other,    // it runs something else: the pid was reused
  Unknown,  // gone, or its executable cannot be read
};
[[nodiscard]] std::string_view to_text(PidIdentity identity);
[[nodiscard]] PidIdentity pid_identity(std::uint32_t pid,
                                       std::span<const std::filesystem::path> kernel_executables);
// Against the kernels a pid in this data folder's "mihomo.pid" may name: the installed kernel
// (kernel/bin/mihomo) and the helper's copy (kHelperKernelPath). A process is signalled on the
// word of the pid file only when this answers Kernel.
[[nodiscard]] PidIdentity kernel_pid_identity(std::uint32_t pid,
                                              const std::filesystem::path& data_dir);
// The same with the helper's kernel at `helper_kernel` (tests run the helper on their own root).
[[nodiscard]] PidIdentity kernel_pid_identity(std::uint32_t pid,
                                              const std::filesystem::path& data_dir,
                                              const std::filesystem::path& helper_kernel);

// --- the pid file ------------------------------------------------------------------------------

// The pid in kernel/"mihomo.pid": the whole file, white space trimmed, an unsigned 32-bit decimal
// with an optional leading "+". Missing or unreadable file, any other text, or 0: none.
[[nodiscard]] std::optional<std::uint32_t> read_pid_file(const std::filesystem::path& data_dir);
// The same reading of a file's text.
[[nodiscard]] std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// Writes kernel/"mihomo.pid" whole (a new file renamed over the old one): the pid in decimal
// digits, no sign, no leading zeros, no line end. The error is the system's error text. The kernel
// folder must exist.
[[nodiscard]] Status<std::string> write_pid_file(const std::filesystem::path& data_dir,
                                                 std::uint32_t pid);

// Deletes kernel/"mihomo.pid" and kernel/"tun.stop", ignoring every failure.
void remove_pid_files(const std::filesystem::path& data_dir);

// Writes the four bytes "stop" into kernel/"tun.stop" (created or replaced) before a kernel is
// stopped; a failure is ignored. Nothing in this program reads the marker.
void write_stop_marker(const std::filesystem::path& data_dir);

// Removes the pid files once nothing is left behind them: nothing when the mixed port is taken;
// else removes them unless the recorded pid is alive, not a zombie and not known to run something
// other than a kernel (a reused pid). Failures to delete are ignored. The second form takes the
// tools and the port to ask about (tests use an ephemeral one).
void clear_stale_pid_files(const std::filesystem::path& data_dir);
void clear_stale_pid_files(const std::filesystem::path& data_dir, const ToolPaths& tools,
                           std::uint16_t mixed_port);
void clear_stale_pid_files(const std::filesystem::path& data_dir, const ToolPaths& tools,
                           std::uint16_t mixed_port, const std::filesystem::path& helper_kernel);
// The same with the mixed port's state that the caller's own read has just found, instead of a
// read of its own.
void clear_stale_pid_files(const std::filesystem::path& data_dir, const ToolPaths& tools,
                           PortState mixed_port, const std::filesystem::path& helper_kernel);

}  // namespace vorla::desktop
