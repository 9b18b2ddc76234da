// The TUN-off request a kernel gets before it is stopped: one hand-written HTTP/1.1 PATCH on a
// socket of its own, so that its limits are exactly the take-down's and a kernel that does not
// answer never holds the take-down up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "desktop/kernel/kernel_stop.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 400ms;
constexpr auto kSendLimit = 400ms;
constexpr auto kReceiveLimit = 800ms;
constexpr std::string_view kBody = R"({"tun":{"enable":false}})";

#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
void no_sigpipe(int) {}
#else
constexpr int kSendFlags = 0;
void no_sigpipe(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#endif

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// "IPv4:port" or "[IPv6%scope]:port" in numeric form; a host name is never resolved.
std::optional<Address> parse_controller(std::string_view text) {
  Address out;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    const auto port = port_number(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(*port);
    if (const auto percent = host.find('%'); percent != std::string::npos) {
      const std::string scope = host.substr(percent + 1);
      host.resize(percent);
      if (scope.empty()) return std::nullopt;
      unsigned index = ::if_nametoindex(scope.c_str());
      if (index == 0) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(scope.c_str(), &end, 10);
        if (*end != '\0' || n == 0 || n > 0xFFFFFFFFul) return std::nullopt;
        index = static_cast<unsigned>(n);
      }
      a6->sin6_scope_id = index;
    }
    if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) != 1) return std::nullopt;
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string host(text.substr(0, colon));
  const auto port = port_number(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(*port);
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::nullopt;
  out.length = sizeof(sockaddr_in);
  return out;
}

timeval as_timeval(std::chrono::milliseconds d) {
  return timeval{static_cast<time_t>(d.count() / 1000),
                 static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// Connected within the limit, the socket back in blocking mode.
bool connect_within(int fd, const Address& address, std::chrono::milliseconds limit) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r < 0 && errno == EINTR) continue;
      if (r != 1) return false;
      break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

void disable_tun_via_controller(std::string_view controller, std::string_view secret) {
  const auto address = parse_controller(controller);
  if (!address) return;
  UniqueFd fd(::socket(address->storage.ss_family, SOCK_STREAM, 0));
  if (!fd) return;
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  no_sigpipe(fd.get());
  if (!connect_within(fd.get(), *address, kConnectLimit)) return;
  const timeval receive = as_timeval(kReceiveLimit);
  const timeval send = as_timeval(kSendLimit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);

  std::string request = "PATCH /configs HTTP/1.1\r\nHost: ";
  request += controller;
  request += "\r\nAuthorization: Bearer ";
  request += secret;
  request += "\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(kBody.size());
  request += "\r\nConnection: close\r\n\r\n";
  request += kBody;
  std::string_view left = request;
  while (!left.empty()) {
    const ssize_t n = ::send(fd.get(), left.data(), left.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  char answer[128];
  ssize_t n;
  do {
    n = ::recv(fd.get(), answer, sizeof answer, 0);
  } while (n < 0 && errno == EINTR);
  (void)n;  // the answer is read only so that the kernel is not cut off mid-request
}

}  // namespace vorla::desktop
