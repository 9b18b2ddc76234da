/*
 * Starts the kernel process, stops it and collects its exit status, so that no zombie stays
 * behind. spawn_kernel checks the command, ties output to the log and registers the child in
 * LiveChildren, whose mutex guards the list. stop_pid asks with SIGTERM and then forces with
 * SIGKILL, while reap_self_exited picks up children that ended by themselves and updates the
 * stored state. Removing an entry from LiveChildren is a separate step that none of the stopping
 * or reaping functions here takes.
 */
#include "tunhelper/reap.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "base/io_error.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "tunhelper/auth.hpp"
#include "tunhelper/platform.hpp"
#include "tunhelper/tools.hpp"

namespace vorla::tunhelper::reap {
namespace {

using Clock = std::chrono::steady_clock;

// A signal-0 probe that fails with anything but EPERM: the process no longer exists.
bool probe_gone(pid_t pid) { return platform::process_gone(pid); }

// Running also stands for waitpid errors other than ECHILD. After Collected the pid is free for
// reuse and must not be signalled again.
enum class Collect { Collected, NotChild, Running };

Collect try_collect(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return Collect::Collected;
    if (r == 0) return Collect::Running;
    if (errno == EINTR) continue;
    return errno == ECHILD ? Collect::NotChild : Collect::Running;
  }
}

bool same_path(const std::string& a, const std::string& b) {
  return auth::components(a) == auth::components(b);
}

}  // namespace

void LiveChildren::add(ChildProcess child) {
  std::scoped_lock lock(mu_);
  children_.push_back(std::move(child));
}

void LiveChildren::remove(pid_t pid) {
  std::scoped_lock lock(mu_);
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (children_[i].pid() == pid) {
      // The last entry takes the freed place, so the list keeps no order.
      std::swap(children_[i], children_.back());
      children_.pop_back();
      return;
    }
  }
}

std::vector<pid_t> LiveChildren::pids() const {
  // The result is a copy and may be out of date once the lock is released.
  std::scoped_lock lock(mu_);
  std::vector<pid_t> out;
  for (const auto& c : children_) out.push_back(c.pid());
  return out;
}

bool counts_as_kernel(const std::optional<std::uint32_t>& pid) {
  return pid && *pid != 0 && *pid != static_cast<std::uint32_t>(::getpid());
}

bool wait_collect(pid_t pid, std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto start = Clock::now();
  for (;;) {
    Collect c = try_collect(pid);
    if (c == Collect::Collected) return true;
    // A process that is not our child cannot be collected, so its disappearance is what counts.
    // This also covers a child whose status reap_self_exited took first.
    if (c == Collect::NotChild && probe_gone(pid)) return true;
    // The limit is tested after an attempt, so a limit of zero still makes one, and the last sleep
    // can overrun the limit by about one poll.
    if (Clock::now() - start >= limit) return false;
    std::this_thread::sleep_for(poll);
  }
}

Status<std::string> stop_pid(std::uint32_t raw_pid, const std::string& kernel_path,
                             const StopTimings& timings) {
  if (raw_pid == 0) return {};
  // A stored value above INT_MAX is no process id; as a pid_t it would address process groups.
  if (raw_pid > static_cast<std::uint32_t>(INT_MAX)) return {};
  const auto pid = static_cast<pid_t>(raw_pid);
  if (pid == ::getpid()) return fail(std::string("refusing to signal the helper"));
  // The state is read before any signal is sent. Our own running child needs no path check: its
  // pid cannot be reused until it is collected. A foreign pid may have been, which is why its
  // executable is compared first.
  switch (try_collect(pid)) {
    case Collect::Collected:
      return {};
    case Collect::NotChild:
      if (probe_gone(pid)) return {};
      // Not our child: only a process still running our kernel is ours to stop.
      if (!platform::process_runs(pid, kernel_path)) return {};
      break;
    case Collect::Running:
      break;
  }
  ::kill(pid, SIGTERM);
  // SIGTERM lets the kernel shut down by itself; SIGKILL follows only when term_wait runs out. The
  // call can thus block for about term_wait plus kill_wait.
  if (wait_collect(pid, timings.term_wait, timings.poll)) return {};
  ::kill(pid, SIGKILL);
  if (wait_collect(pid, timings.kill_wait, timings.poll)) return {};
  return fail(std::string("mihomo did not exit"));
}

Reaped reap_self_exited(install::HelperState& state) {
  Reaped out;
  for (;;) {
    int status = 0;
    // The -1 takes any exited child of this process, not just the kernel, so a later waitpid for
    // one of these pids gets ECHILD. The loop ends when the remaining children still run or none
    // are left.
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) {
      out.pids.push_back(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  if (state.mihomo_pid) {
    const std::uint32_t pid = *state.mihomo_pid;
    // Neither value can be the kernel, so the entry is cleared without becoming last_mihomo_pid.
    if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) {
      state.mihomo_pid.reset();
      out.changed = true;
    } else {
      for (pid_t p : out.pids) {
        if (static_cast<std::uint32_t>(p) == pid) {
          state.last_mihomo_pid = pid;
          state.mihomo_pid.reset();
          out.changed = true;
          break;
        }
      }
    }
  }
  return out;
}

void reap_leftover_zombie(bool flag, std::uint32_t pid) {
  // To waitpid, zero means any child in the helper's own process group, and a value above INT_MAX
  // would turn negative and name another group or any child.
  if (!flag || pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX) ||
      pid == static_cast<std::uint32_t>(::getpid())) {
    return;
  }
  int status = 0;
  (void)::waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
}

Result<pid_t, std::string> spawn_kernel(const install::Layout& layout, LiveChildren& children,
                                        const std::vector<std::string>& argv) {
  // Matches the five items of policy::fixed_argv; the first must also name the installed kernel.
  if (argv.size() != 5) return fail(std::string("argv"));
  if (!same_path(argv[0], layout.mihomo)) return fail(std::string("binary"));
  UniqueFd log(::open(layout.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!log) return fail(last_io_error_text());
  (void)::fchmod(log.get(), 0644);
  // The duplicate shares the open file with the first descriptor, so output and error append to
  // one log.
  UniqueFd log2(::fcntl(log.get(), F_DUPFD_CLOEXEC, 0));
  if (!log2) return fail(last_io_error_text());
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd) return fail(last_io_error_text());
  // Descriptors 0-2 only, default signal actions (not the helper's ignored SIGPIPE), no shell.
  auto started = spawn_program(argv[0], {argv.begin() + 1, argv.end()},
                               {.in = null_fd.get(),
                                .out = log.get(),
                                .err = log2.get(),
                                .env = tools::child_environment()});
  if (!started) return fail(io_error_text(started.error()));
  const pid_t pid = *started;
  // Registered only after a successful start, so a failed one leaves no entry.
  children.add(ChildProcess(pid));
  return pid;
}

}  // namespace vorla::tunhelper::reap
