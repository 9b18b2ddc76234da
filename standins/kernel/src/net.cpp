/*
 * Opens outgoing TCP connections under a time limit and moves exact byte counts over the resulting
 * sockets. connect_to walks the resolved addresses, turns the first socket that connects back to
 * blocking mode and uses address_text to record which address it reached. The functions share no
 * state, and failures come back as values.
 */
#include "net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io_error.hpp"

namespace vorla::kernel_standin {

Result<Upstream, ConnectFailure> connect_to(const std::string& host, std::uint16_t port,
                                            int timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
    return fail(ConnectFailure{0, "cannot resolve " + host + ": " + gai_strerror(rc)});
  }
  // Returned as it stands only when the address list is empty; otherwise each failed attempt
  // overwrites it, so the caller sees the last failure, not the first.
  ConnectFailure last{EHOSTUNREACH, "no address for " + host};
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         ai->ai_protocol));
    if (!fd) {
      last = ConnectFailure{errno, last_io_error_text()};
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // The limit applies to one address, so two silent addresses at 5000 ms take about 10
      // seconds. Writability only means the attempt has ended, so SO_ERROR is read afterwards to
      // learn how.
      pollfd p{fd.get(), POLLOUT, 0};
      rc = ::poll(&p, 1, timeout_ms);
      if (rc == 0) {
        last = ConnectFailure{ETIMEDOUT, io_error_text(ETIMEDOUT)};
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      // The shared failure branch below reads errno, so the socket's own error has to be put
      // there.
      errno = err;
    }
    if (rc != 0) {
      last = ConnectFailure{errno, io_error_text(errno)};
      continue;
    }
    // The relay works with blocking sockets.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    sockaddr_storage addr{};
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    Upstream up{std::move(fd), ""};
    std::uint16_t ignored = 0;
    address_text(addr, up.ip, ignored);
    ::freeaddrinfo(found);
    return up;
  }
  ::freeaddrinfo(found);
  return fail(last);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an ordinary false return instead of a SIGPIPE that could
    // end the process. The call may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_exact(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is end of stream. The buffer may already hold part of the data when this returns false.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// For a family other than IPv4 or IPv6, ip becomes empty and port keeps the caller's value.
void address_text(const sockaddr_storage& addr, std::string& ip, std::uint16_t& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

bool is_ip_address(const std::string& text) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace vorla::kernel_standin
