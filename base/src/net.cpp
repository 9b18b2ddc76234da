// What both platforms share: addresses, the port number and the connect within a limit.
#include "base/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <string>

namespace vorla::net {

// Address and port go in as network byte order, which is what the socket calls read: port 80 is
// stored as the bytes 00 50. The length is that of sockaddr_in, because connect_within hands it to
// connect together with the family.
SocketAddress loopback_v4(std::uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.length = sizeof(sockaddr_in);
  return a;
}

std::optional<SocketAddress> ipv4_address(std::string_view host, std::uint16_t port) {
  const std::string text(host);  // inet_pton reads up to a NUL, so one inside is refused here
  if (text.find('\0') != std::string::npos) return std::nullopt;
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  // inet_pton gives 1 only for a complete dotted address, so a host name ends here as nullopt and
  // no lookup takes place.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) != 1) return std::nullopt;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  a.length = sizeof(sockaddr_in);
  return a;
}

std::optional<SocketAddress> ipv6_address(std::string_view host, std::uint16_t port,
                                          std::uint32_t scope) {
  const std::string text(host);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  SocketAddress a;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_scope_id = scope;
  a.length = sizeof(sockaddr_in6);
  return a;
}

// Leading zeros and 0 itself pass, a sign or a space does not. "00080" gives 80; "65536" reaches
// 6553 and then 65536, which is over the limit.
std::optional<std::uint16_t> port_number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;  // checked at each digit, so nothing overflows
  }
  return static_cast<std::uint16_t>(value);
}

// Leaves fd non-blocking on success and on failure alike. The error is an errno value, ETIMEDOUT
// when the limit passes first.
Status<int> connect_within(int fd, const SocketAddress& address, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(errno);
  // Fixed once, so a poll repeated after EINTR waits only for what is left of the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (::connect(fd, address.get(), address.length) == 0) return {};
  if (errno != EINPROGRESS) return fail(errno);
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    // Rounded up, and polled once even when the limit has passed: a connection that is already
    // made counts.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, hence the floor of 0.
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno);
    if (r == 0) return fail(ETIMEDOUT);
    break;
  }
  // Poll reports a failed attempt as ready too; SO_ERROR tells which of the two it was.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(errno);
  if (error != 0) return fail(error);
  return {};
}

}  // namespace vorla::net
