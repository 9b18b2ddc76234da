/*
 * One loop polls both streams and reads each ready one once per round; a finished stream's slot
 * becomes -1, and open_count reaching 0 ends the loop.
 */
#include "base/child_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace vorla {

Result<ChildOutput, int> drain_child_output(int out_fd, int err_fd, std::size_t cap) {
  ChildOutput result;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};  // poll skips negative ones
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP, POLLERR and POLLNVAL pass too, so the read meets the end or error.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::string& sink = *sinks[i];
        // Cannot underflow: with cap 10 and 8 bytes kept, a read of 5 appends 2, later ones 0.
        const std::size_t room = cap - std::min(cap, sink.size());
        sink.append(buf, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;  // done with this one
        --open_count;
      }
    }
  }
  return result;
}

}  // namespace vorla
