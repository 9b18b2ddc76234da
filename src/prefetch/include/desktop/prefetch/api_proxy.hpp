// The upstream proxy for service requests made outside a connection (the prefetch and the connect
// command's own fetch): the Mac's system proxy in effect, when it accepts a TCP connection, else a
// direct connection. Blocking (networksetup runs, a name lookup for a host name, a TCP probe of at
// most kApiProxyProbeTimeout); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::desktop {

// How long the probe of a system proxy may take before the proxy counts as unreachable.
inline constexpr std::chrono::milliseconds kApiProxyProbeTimeout{200};

// "http://HOST:PORT" for the host trimmed and stripped of surrounding "[" and "]";
// "http://[HOST]:PORT" when the host has a ":" (IPv6).
[[nodiscard]] std::string proxy_url(std::string_view host, std::uint16_t port);

// The system proxy in effect (read_system_proxies) as proxy_url, when it accepts a connection;
// none for direct, also when the settings cannot be read.
[[nodiscard]] std::optional<std::string> pick_api_proxy();

// The same for one system proxy entry (host as printed, port): none for port 0, a blank host, a
// name that does not resolve, or no connection within `timeout`. "localhost" in any case stands
// for 127.0.0.1; a literal address for itself; any other name for its first address.
[[nodiscard]] std::optional<std::string> pick_api_proxy_for(
    std::string_view host, std::uint16_t port,
    std::chrono::milliseconds timeout = kApiProxyProbeTimeout);

}  // namespace vorla::desktop
