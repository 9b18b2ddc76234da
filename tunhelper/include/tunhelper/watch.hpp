// The daemon's shared state and the desktop watch: once the process that was last served has
// been gone for the grace period while a kernel is recorded, the helper stops that kernel itself.
// One thread; the mutexes only fix the order of access (state first, then watch or children).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "tunhelper/install.hpp"
#include "tunhelper/reap.hpp"
#include "tunhelper/tools.hpp"

namespace vorla::tunhelper::watch {

using Clock = std::chrono::steady_clock;
inline constexpr std::chrono::milliseconds kGrace{2500};

struct StateBox {
  std::mutex mu;
  install::HelperState state;  // guarded by mu
};

struct GuiWatch {
  std::mutex mu;
  std::optional<Clock::time_point> gone_since;  // guarded by mu
  std::uint32_t pid = 0;                        // guarded by mu; 0: nothing watched
  bool armed = false;                           // guarded by mu
};

// What the daemon owns for its whole life; the references given must outlive it.
struct Daemon {
  const install::Layout& layout;
  const tools::ToolPaths& tools;
  StateBox state;
  GuiWatch watch;
  reap::LiveChildren children;
  reap::StopTimings stop_timings;
};

// signal-0 probe; EPERM counts as alive. A value that is not a process id is gone.
[[nodiscard]] bool process_alive(std::uint32_t pid);

// Called with the state locked after a reply with ok true and upgrade_required false.
void rearm(GuiWatch& watch, const install::HelperState& state, std::int32_t caller_pid);

// One idle tick at `now`; returns whether the watch fired (and stopped the kernel).
bool tick(Daemon& daemon, Clock::time_point now, std::chrono::milliseconds grace = kGrace);

// Loop housekeeping: collect exited children and record an exited kernel. Takes the state lock.
void housekeeping(Daemon& daemon);

// Stops a kernel and, on success, deletes its routes (the stop_kernel hook).
[[nodiscard]] Status<std::string> stop_kernel(Daemon& daemon, std::uint32_t pid);

}  // namespace vorla::tunhelper::watch
