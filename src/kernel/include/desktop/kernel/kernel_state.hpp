// The kernel record and the status reply of the kernel commands.
//
// RunningKernel is the record of the kernel this program started; AppState holds it as
// Guarded<KernelState>::running_kernel (desktop/app_state.hpp), a shared pointer whose copies
// share one record. The fields marked "mutable" below change after the record is published (the
// status monitor's sample and rates, the mode switch's mode and routes, the reaped exit status of
// an own child): read and change those only inside kernel_state.update(...). The others never
// change once recorded and may be read through any copy.
//
// KernelStatus is built for each answer and handed to the front end; nothing keeps it.
// Value types and functions of their arguments; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "desktop/shell/app_state.hpp"
#include "desktop/shell/connection_mode.hpp"

namespace vorla::desktop {

struct RouteSnapshot;  // the routes after a start or mode switch; defined by the route module

// The kernel as a child process of this program, with one owner: the start until it records the
// kernel, then the record, then the take-down that took the record out. Move-only; a moved-from
// child has pid 0 and counts as dead. Dropping it never kills or waits.
struct OwnChild {
  std::uint32_t pid = 0;
  // The wait status once the child has been reaped, so it is never waited for twice.
  std::optional<int> wait_status;

  OwnChild() = default;
  OwnChild(std::uint32_t child_pid, std::optional<int> status)
      : pid(child_pid), wait_status(status) {}
  OwnChild(const OwnChild&) = delete;
  OwnChild& operator=(const OwnChild&) = delete;
  OwnChild(OwnChild&& other) noexcept
      : pid(std::exchange(other.pid, 0)), wait_status(std::exchange(other.wait_status, {})) {}
  OwnChild& operator=(OwnChild&& other) noexcept {
    pid = std::exchange(other.pid, 0);
    wait_status = std::exchange(other.wait_status, {});
    return *this;
  }
};

// A kernel started by the TUN helper: the pid the helper reported.
struct HelperRun {
  std::uint32_t pid = 0;
};

// How the kernel runs. The launch creates it; the start moves it into RunningKernel.
using KernelLaunch = std::variant<OwnChild, HelperRun>;

// The pid a launch names (0 for a helper run that reported none).
[[nodiscard]] std::uint32_t launch_pid(const KernelLaunch& launch);

struct RunningKernel {
  std::string controller;  // "127.0.0.1:" + the controller port (9090 or 33210)
  std::string secret;      // the per-start controller secret, 32 lower-case hex digits
  ConnectionMode mode = ConnectionMode::Rule;  // mutable
  std::shared_ptr<const RouteSnapshot> routes;      // mutable: replaced whole, never edited
  std::uint64_t sample_up = 0;                      // mutable: byte totals of the last sample
  std::uint64_t sample_down = 0;                    // mutable
  std::chrono::steady_clock::time_point sample_at;  // mutable: when the last sample was taken
  std::uint64_t rate_up = 0;                        // mutable: bytes per second
  std::uint64_t rate_down = 0;                      // mutable
  std::uint64_t connected_at_ms = 0;  // wall clock of the start, ms since the epoch (0 before it)
  KernelLaunch launch;                // mutable (an own child's reaped status)
  std::uint32_t pid = 0;              // never 0 in a recorded kernel
};

enum class KernelPhase {
  On,      // a kernel of this program runs and carries the traffic
  Off,     // not connected
  Failed,  // the last action failed; the message says how
};

// "on", "off", "failed".
[[nodiscard]] std::string_view to_text(KernelPhase phase);

// The reply of connect_kernel, kernel_status and disconnect_kernel, and the end of every start
// step.
struct KernelStatus {
  bool ok = true;
  bool relogin = false;
  KernelPhase phase = KernelPhase::Off;
  std::string message;
  std::uint64_t upload_bps = 0;
  std::uint64_t download_bps = 0;
  std::uint64_t upload_total = 0;
  std::uint64_t download_total = 0;
  std::uint64_t connected_at_ms = 0;
  std::optional<std::uint64_t> proxy_connections;
  std::optional<std::uint64_t> direct_connections;
  std::optional<std::uint64_t> memory_bytes;
  std::string dns_mode;

  friend bool operator==(const KernelStatus&, const KernelStatus&) = default;
};

// The compact JSON object, keys in their fixed order, optional counts as null. Never fails: bytes
// that are not UTF-8 in a text are written as U+FFFD.
[[nodiscard]] std::string serialize_kernel_status(const KernelStatus& status);

// ok, not relogin, "off", empty message, counters 0, counts null, empty DNS mode. Logs nothing.
[[nodiscard]] KernelStatus kernel_off_status();

// Appends one "error" line with `message` to the connection log (a failure to write it is
// ignored) and answers ok false, phase "failed" with the message, counters 0, counts null.
[[nodiscard]] KernelStatus kernel_failed_status(const std::filesystem::path& data_dir,
                                                std::string_view message);

// Whether KernelState's start generation still equals `generation`; takes the lock only to compare.
[[nodiscard]] bool generation_current(Guarded<KernelState>& kernel_state, std::uint64_t generation);

// The per-start controller secret: 16 bytes of the operating system's secure random generator as
// 32 lower-case hexadecimal digits. None when the generator fails: a start then has no secret to
// use and must fail rather than fall back to a guessable one.
[[nodiscard]] std::optional<std::string> random_secret_hex();

// Whether the kernel of a launch still runs. OwnChild: a recorded exit answers false; otherwise a
// non-blocking waitpid, recording the exit status when the child has ended (any waitpid failure
// counts as dead). HelperRun: pid 0 is dead; otherwise process_alive (signal 0, EPERM alive).
[[nodiscard]] bool kernel_alive(KernelLaunch& launch);

}  // namespace vorla::desktop
