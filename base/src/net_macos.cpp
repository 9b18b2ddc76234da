// macOS: no SOCK_CLOEXEC, no pipe2 and no MSG_NOSIGNAL. The close-on-exec flag is set right after
// creation, and SO_NOSIGPIPE keeps sends on the socket from raising SIGPIPE.
//
// Between the two calls another thread could start a program that inherits the descriptor. Every
// program this code starts goes through spawn_program (base/process.hpp), whose
// POSIX_SPAWN_CLOEXEC_DEFAULT hands the new program only the descriptors its file actions name, so
// the gap reaches none of them, and the system's frameworks start their helpers through launchd,
// not by forking this process. No lock around the two calls is needed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/net.hpp"

namespace vorla::net {
namespace {

// errno of a failed fcntl, or 0.
int set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? 0 : errno; }

}  // namespace

UniqueFd open_socket(int family, int type, int protocol) {
  UniqueFd fd(::socket(family, type, protocol));
  if (!fd) return fd;
  if (const int e = set_cloexec(fd.get()); e != 0) {
    fd.reset();
    errno = e;
  }
  return fd;
}

Result<Pipe, int> open_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return fail(errno);
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (const int e = set_cloexec(fds[0]); e != 0) return fail(e);
  if (const int e = set_cloexec(fds[1]); e != 0) return fail(e);
  return p;
}

ssize_t send_no_sigpipe(int fd, const void* data, std::size_t size) {
  // Set on each call, so a socket made elsewhere is covered too; the option is idempotent.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return ::send(fd, data, size, 0);
}

}  // namespace vorla::net
