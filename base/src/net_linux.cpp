// Linux: the close-on-exec flag is given at creation (SOCK_CLOEXEC, pipe2), and MSG_NOSIGNAL keeps
// each send from raising SIGPIPE.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/net.hpp"

namespace vorla::net {

UniqueFd open_socket(int family, int type, int protocol) {
  return UniqueFd(::socket(family, type | SOCK_CLOEXEC, protocol));
}

Result<Pipe, int> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace vorla::net
