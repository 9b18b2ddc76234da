/*
 * Stops the kernel once the desktop process that used it has been gone for a grace period, and
 * keeps the recorded state in step. A served request rearms the watch with the caller's pid, tick
 * measures how long that pid has been missing, and housekeeping collects kernels that ended by
 * themselves. Where both locks are held, the state's is taken before the watch's; keep that order,
 * or two threads could deadlock.
 */
#include "tunhelper/watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "tunhelper/platform.hpp"
#include "tunhelper/routes.hpp"

namespace vorla::tunhelper::watch {

bool process_alive(std::uint32_t pid) {
  // A pid above INT_MAX would turn negative in the cast below, and negative numbers name process
  // groups in system calls. Such a pid, like 0, counts as not alive.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  return !platform::process_gone(static_cast<std::int32_t>(pid));
}

void rearm(GuiWatch& watch, const install::HelperState& state, std::int32_t caller_pid) {
  std::scoped_lock lock(watch.mu);
  watch.pid = caller_pid > 0 ? static_cast<std::uint32_t>(caller_pid) : 0;
  watch.gone_since.reset();
  watch.armed = state.mihomo_pid.has_value();
}

// Takes no state lock: dispatch_one already holds it when a request gets here through its hook. If
// the kernel could not be stopped, the routes stay as they are and the error goes back to the
// caller.
Status<std::string> stop_kernel(Daemon& daemon, std::uint32_t pid) {
  daemon.children.remove(static_cast<pid_t>(pid));
  auto stopped = reap::stop_pid(pid, daemon.layout.mihomo, daemon.stop_timings);
  if (!stopped) return stopped;
  routes::clear_our_routes(daemon.tools);
  return {};
}

bool tick(Daemon& daemon, Clock::time_point now, std::chrono::milliseconds grace) {
  bool fire = false;
  {
    std::scoped_lock state_lock(daemon.state.mu);
    std::scoped_lock watch_lock(daemon.watch.mu);
    auto& s = daemon.state.state;
    auto& w = daemon.watch;
    w.armed = s.mihomo_pid.has_value();
    // Without a caller's pid the watch falls back on the recorded one, but never replaces a pid it
    // already has.
    if (s.gui_pid && w.pid == 0) w.pid = *s.gui_pid;
    const bool gone = w.pid != 0 && !process_alive(w.pid);
    if (w.armed && w.pid != 0 && gone) {
      if (!w.gone_since) {
        // The first sighting only starts the clock, so even a zero grace needs a second tick. With
        // a grace of 5 s and a first sighting at 100 s, a tick at 103 s does nothing and one at
        // 105 s fires.
        w.gone_since = now;
      } else {
        auto elapsed = now > *w.gone_since ? now - *w.gone_since : Clock::duration::zero();
        fire = elapsed >= grace;
      }
    } else {
      // A living process or an idle kernel clears the mark, so separate absences never add up.
      w.gone_since.reset();
    }
  }
  // Both locks are released here, so stopping the kernel below runs without them; the pid is read
  // again under the lock.
  if (!fire) return false;

  std::optional<std::uint32_t> kernel;
  {
    std::scoped_lock state_lock(daemon.state.mu);
    kernel = daemon.state.state.mihomo_pid;
  }
  if (kernel) {
    daemon.children.remove(static_cast<pid_t>(*kernel));
    (void)reap::stop_pid(*kernel, daemon.layout.mihomo, daemon.stop_timings);
    routes::clear_our_routes(daemon.tools);
  }
  {
    std::scoped_lock state_lock(daemon.state.mu);
    auto& s = daemon.state.state;
    // Must come before the reset, which erases the pid that is kept here.
    if (reap::counts_as_kernel(s.mihomo_pid)) s.last_mihomo_pid = *s.mihomo_pid;
    s.mihomo_pid.reset();
    s.gui_pid.reset();
    (void)install::store_state(daemon.layout.state_file, s);
  }
  {
    std::scoped_lock watch_lock(daemon.watch.mu);
    daemon.watch.armed = false;
    daemon.watch.gone_since.reset();
  }
  return true;
}

void housekeeping(Daemon& daemon) {
  std::scoped_lock state_lock(daemon.state.mu);
  // Forgets each collected pid in children too. The state file is written only when the recorded
  // state changed, not on every pass of the serve loop.
  auto reaped = reap::reap_self_exited(daemon.state.state);
  for (pid_t pid : reaped.pids) daemon.children.remove(pid);
  if (reaped.changed) {
    (void)install::store_state(daemon.layout.state_file, daemon.state.state);
    std::scoped_lock watch_lock(daemon.watch.mu);
    daemon.watch.armed = false;
  }
}

}  // namespace vorla::tunhelper::watch
