// Waiting for an own child process to end without polling it: the platform reports the moment it
// exits (a pidfd on Linux, a kqueue process event on macOS), so a take-down learns of the exit as
// soon as it happens instead of at the next tick of a poll. The child is not reaped here; the
// caller's non-blocking wait collects its status. One small platform function:
// child_exit_linux.cpp / child_exit_macos.cpp. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vorla::desktop {

enum class ChildExitWait {
  Exited,       // the child has ended (or is already gone)
  TimedOut,     // still running when the limit passed
  Unsupported,  // the platform cannot watch it: the caller polls instead
};
[[nodiscard]] constexpr std::string_view to_text(ChildExitWait outcome) {
  switch (outcome) {
    case ChildExitWait::Exited:
      return "Exited";
    case ChildExitWait::TimedOut:
      return "TimedOut";
    case ChildExitWait::Unsupported:
      return "Unsupported";
  }
  return "Unsupported";
}

// Blocks until the child `pid` has exited or `limit` has passed. `pid` must be a child of this
// process that nobody has reaped yet: only then can its number not have been reused.
[[nodiscard]] ChildExitWait wait_child_exit(std::uint32_t pid, std::chrono::milliseconds limit);

}  // namespace vorla::desktop
