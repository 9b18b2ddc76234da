// Linux: a pidfd of the child turns readable when it exits (Linux 5.3 and later; an older kernel
// answers ENOSYS and the caller polls).
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/unique_fd.hpp"
#include "desktop/process/child_exit.hpp"

namespace vorla::desktop {

ChildExitWait wait_child_exit(std::uint32_t pid, std::chrono::milliseconds limit) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return ChildExitWait::Unsupported;
  // A pidfd is always close-on-exec.
  const UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!fd) return errno == ESRCH ? ChildExitWait::Exited : ChildExitWait::Unsupported;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return ChildExitWait::Exited;
    if (n == 0) return ChildExitWait::TimedOut;
    if (errno != EINTR) return ChildExitWait::Unsupported;
  }
}

}  // namespace vorla::desktop
