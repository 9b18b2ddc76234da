// The upstream proxy choice for service requests (see desktop/prefetch/api_proxy.hpp).
#include "desktop/prefetch/api_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/ascii.hpp"
#include "base/unique_fd.hpp"
#include "base/white_space.hpp"
#include "desktop/occupy/network_services.hpp"

namespace vorla::desktop {
namespace {

// One socket address of any family.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::string_view strip_brackets(std::string_view host) {
  host = trim_white_space(host);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

std::optional<Address> literal_address(const std::string& host, std::uint16_t port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  a = Address{};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// "localhost" is 127.0.0.1, a literal address itself, any other name its first address from the
// system's name service; none when it does not resolve.
std::optional<Address> resolve(std::string_view trimmed_host, std::uint16_t port) {
  const std::string host(equals_ascii_nocase(trimmed_host, "localhost") ? "127.0.0.1"
                                                                        : trimmed_host);
  if (std::optional<Address> literal = literal_address(host, port)) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  if (found->ai_addrlen > sizeof(sockaddr_storage)) return std::nullopt;
  Address a;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.length = found->ai_addrlen;
  return a;
}

// True when a TCP connection to `a` is accepted within `timeout`; it is closed at once.
bool accepts_connection(const Address& a, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(a.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.storage), a.length) == 0)
    return true;
  if (errno != EINPROGRESS) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
}

}  // namespace

std::string proxy_url(std::string_view host, std::uint16_t port) {
  const std::string_view h = strip_brackets(host);
  const std::string p = std::to_string(port);
  if (h.find(':') != std::string_view::npos) return "http://[" + std::string(h) + "]:" + p;
  return "http://" + std::string(h) + ":" + p;
}

std::optional<std::string> pick_api_proxy() {
  // A system proxy that cannot be read counts as none: the request goes direct.
  Result<std::optional<SystemProxy>, std::string> read = read_system_proxies();
  if (!read || !*read) return std::nullopt;
  return pick_api_proxy_for((*read)->host, (*read)->port);
}

std::optional<std::string> pick_api_proxy_for(std::string_view host, std::uint16_t port,
                                              std::chrono::milliseconds timeout) {
  const std::string_view trimmed = trim_white_space(host);
  if (port == 0 || trimmed.empty()) return std::nullopt;
  std::optional<Address> address = resolve(strip_brackets(trimmed), port);
  if (!address || !accepts_connection(*address, timeout)) return std::nullopt;
  return proxy_url(trimmed, port);
}

}  // namespace vorla::desktop
