// The upstream proxy choice for service requests (see desktop/prefetch/api_proxy.hpp).
#include "desktop/prefetch/api_proxy.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "base/ascii.hpp"
#include "base/net.hpp"
#include "base/unique_fd.hpp"
#include "base/white_space.hpp"
#include "desktop/occupy/network_services.hpp"

namespace vorla::desktop {
namespace {

std::string_view strip_brackets(std::string_view host) {
  host = trim_white_space(host);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

// "localhost" is 127.0.0.1, a literal address itself, any other name its first address from the
// system's name service; none when it does not resolve.
std::optional<net::SocketAddress> resolve(std::string_view trimmed_host, std::uint16_t port) {
  const std::string host(equals_ascii_nocase(trimmed_host, "localhost") ? "127.0.0.1"
                                                                        : trimmed_host);
  if (auto v4 = net::ipv4_address(host, port)) return v4;
  if (auto v6 = net::ipv6_address(host, port)) return v6;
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
  net::SocketAddress a;
  std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
  a.length = found->ai_addrlen;
  return a;
}

// True when a TCP connection to `a` is accepted within `timeout`; it is closed at once.
bool accepts_connection(const net::SocketAddress& a, std::chrono::milliseconds timeout) {
  UniqueFd fd = net::open_socket(a.family(), SOCK_STREAM);
  return fd && net::connect_within(fd.get(), a, timeout).ok();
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
  std::optional<net::SocketAddress> address = resolve(strip_brackets(trimmed), port);
  if (!address || !accepts_connection(*address, timeout)) return std::nullopt;
  return proxy_url(trimmed, port);
}

}  // namespace vorla::desktop
