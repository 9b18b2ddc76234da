// macOS: a kqueue with an EVFILT_PROC NOTE_EXIT event for the child.
#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/unique_fd.hpp"
#include "desktop/process/child_exit.hpp"

namespace vorla::desktop {

ChildExitWait wait_child_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ChildExitWait::Unsupported;
  const UniqueFd kq(::kqueue());
  if (!kq) return ChildExitWait::Unsupported;
  // A kqueue is not inherited by fork; a spawned program must not get it through exec either.
  (void)::fcntl(kq.get(), F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0,
         nullptr);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool registered = false;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    const long long ns = std::max<long long>(0, left.count());
    const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    struct kevent event;
    const int n = ::kevent(kq.get(), registered ? nullptr : &change, registered ? 0 : 1, &event,
                           1, &wait);
    if (n < 0) {
      if (errno == EINTR) {
        registered = true;  // the change was applied before the wait was interrupted
        continue;
      }
      // A child that has already exited cannot be watched any more.
      return errno == ESRCH ? ChildExitWait::Exited : ChildExitWait::Unsupported;
    }
    registered = true;
    if (n == 0) return ChildExitWait::TimedOut;
    if (event.flags & EV_ERROR) {
      return event.data == ESRCH ? ChildExitWait::Exited : ChildExitWait::Unsupported;
    }
    return ChildExitWait::Exited;
  }
}

}  // namespace vorla::desktop
