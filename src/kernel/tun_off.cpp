// The TUN-off request a kernel gets before it is stopped: one HTTP/1.1 PATCH through the loopback
// exchange, with limits of its own, so that a kernel that does not answer never holds the
// take-down up.
#include <net/if.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/net.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/process/loopback_http.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

// The answer is read only so that the kernel is not cut off mid-request: its first piece is
// enough.
constexpr LoopbackLimits kLimits{.connect = 400ms, .send = 400ms, .answer = 800ms, .max_answer = 0};
constexpr std::string_view kBody = R"({"tun":{"enable":false}})";

// "IPv4:port" or "[IPv6%scope]:port" in numeric form; a host name is never resolved.
std::optional<net::SocketAddress> parse_controller(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    const auto port = net::port_number(text.substr(close + 2));
    if (!port) return std::nullopt;
    unsigned scope_id = 0;
    if (const auto percent = host.find('%'); percent != std::string::npos) {
      const std::string scope = host.substr(percent + 1);
      host.resize(percent);
      if (scope.empty()) return std::nullopt;
      scope_id = ::if_nametoindex(scope.c_str());
      if (scope_id == 0) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(scope.c_str(), &end, 10);
        if (*end != '\0' || n == 0 || n > 0xFFFFFFFFul) return std::nullopt;
        scope_id = static_cast<unsigned>(n);
      }
    }
    return net::ipv6_address(host, *port, scope_id);
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = net::port_number(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return net::ipv4_address(text.substr(0, colon), *port);
}

}  // namespace

void disable_tun_via_controller(std::string_view controller, std::string_view secret) {
  const auto address = parse_controller(controller);
  if (!address) return;
  std::string request = "PATCH /configs HTTP/1.1\r\nHost: ";
  request += controller;
  request += "\r\nAuthorization: Bearer ";
  request += secret;
  request += "\r\nContent-Type: application/json\r\nContent-Length: ";
  request += std::to_string(kBody.size());
  request += "\r\nConnection: close\r\n\r\n";
  request += kBody;
  (void)loopback_exchange(*address, request, kLimits);
}

}  // namespace vorla::desktop
