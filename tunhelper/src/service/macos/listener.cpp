/*
 * Creates the Unix stream socket the daemon listens on and turns each waiting client into an owned
 * descriptor. The listener is only borrowed when accepting, so its owner must outlive the call.
 * Binding needs a free path, which serve ensures by unlinking the old socket first; serve also
 * makes the listener non-blocking afterwards.
 */
#include "service/macos/listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/io_error.hpp"
#include "base/net.hpp"

namespace vorla::tunhelper::service::macos {
namespace {

// accept4 is not on macOS; the daemon has one thread, so nothing can fork in between.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

}  // namespace

Result<UniqueFd, std::string> bind_listener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its closing NUL, so a length equal to the array's size is already too
  // long.
  if (path.size() >= sizeof addr.sun_path) return fail(io_error_text(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd = net::open_socket(AF_UNIX, SOCK_STREAM);
  if (!fd) return fail(last_io_error_text());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // The error text is built before fd's destructor closes the socket, so closing cannot change
    // the errno it reports.
    return fail(last_io_error_text());
  }
  return fd;
}

Result<UniqueFd, int> accept_connection(int listener) {
  int conn = ::accept(listener, nullptr, nullptr);
  // The raw errno is returned because serve must tell EAGAIN, meaning nobody waits, from a real
  // failure.
  if (conn < 0) return fail(errno);
  set_cloexec(conn);
  return UniqueFd(conn);
}

}  // namespace vorla::tunhelper::service::macos
