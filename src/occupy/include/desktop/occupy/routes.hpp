// The IPv4 routes that decide who carries the Mac's traffic: the split-default routes that TUN
// clients install (0.0.0.0/1 ... 128.0.0.0/1) and the default route, read from `netstat -rn -f
// inet`; the snapshot of the client's own setup taken after a start or mode switch (kept in
// RunningKernel::routes); and the route guard that tells when another program took the traffic.
// The client's TUN device is always kTunDevice.
//
// Reads block their thread while netstat (and networksetup) run; the rest is pure. No state; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/occupy/network_services.hpp"
#include "desktop/shell/connection_mode.hpp"

namespace vorla::desktop {

inline constexpr std::string_view kTunDevice = "utun198";

struct RouteEntry {
  std::string destination;  // canonical: "default", "0.0.0.0/1", "1.0.0.0/8", ...
  std::string interface;    // trimmed; may be empty
  std::string gateway;      // trimmed; may be empty
  bool operator==(const RouteEntry&) const = default;
};

struct RouteTable {
  // Split-default routes in the order first seen, no two of one destination and interface.
  std::vector<RouteEntry> entries;
  // The first default route seen.
  std::optional<RouteEntry> default_route;
  bool operator==(const RouteTable&) const = default;
};

struct RouteSnapshot {
  std::string tun_device{kTunDevice};
  std::string default_interface;        // the default route's interface then; empty when none
  std::vector<std::string> tun_routes;  // TUN mode: destinations on the device; else empty
  bool in_tun = false;
  bool operator==(const RouteSnapshot&) const = default;
};

// The canonical form of a destination as netstat may print it ("0/1", "1", "128.0/1", "0.0.0.0/0",
// "default" in any letter case, ...; trimmed first); none for every other destination.
[[nodiscard]] std::optional<std::string> canonical_destination(std::string_view destination);

// Adds the route when its destination has a canonical form: the first default route only, and a
// split-default route unless one of the same destination and interface is there.
void add_route_entry(RouteTable& table, std::string_view destination, std::string_view interface,
                     std::string_view gateway);

// The table from netstat's output: every line of at least four fields is a route (destination,
// gateway, flags, interface); headers and other routes fall out.
[[nodiscard]] RouteTable parse_route_table(std::string_view netstat_output);

// Runs netstat; "无法读取系统路由（netstat）。" when it cannot start or exits other than 0.
[[nodiscard]] Result<RouteTable, std::string> read_route_table();

// The entries whose interface equals `interface` (both trimmed, ASCII letters in any case); an
// empty interface never matches.
[[nodiscard]] std::vector<RouteEntry> routes_on_interface(const RouteTable& table,
                                                          std::string_view interface);

// "tun..." or "utun..." at the start, "meta" or "mihomo" exactly, or "wintun" or "clash" inside
// (trimmed, ASCII letters in any case); an empty name is not.
[[nodiscard]] bool is_tun_interface(std::string_view name);

// The snapshot for a mode; an unreadable table counts as empty.
[[nodiscard]] RouteSnapshot snapshot_tun_routes(ConnectionMode mode);
[[nodiscard]] RouteSnapshot snapshot_from_table(const RouteTable& table, ConnectionMode mode);

// The status monitor's read: the proxy in effect and the route table, or the first failure (the
// proxy's before the table's). One by one, as the poll reads (see ReadPace), the tools run one
// after another; at once, the table's read and the services' reads run together.
struct ProxyAndRoutes {
  std::optional<SystemProxy> proxy;
  RouteTable table;
};
[[nodiscard]] Result<ProxyAndRoutes, std::string> read_proxy_and_routes(
    ReadPace pace = ReadPace::OneByOne);

// The alarm text when something foreign took the traffic from the snapshot's setup; none when
// all is as the client left it. The first check that fires decides.
[[nodiscard]] std::optional<std::string> route_guard(const RouteSnapshot& snapshot,
                                                     const std::optional<SystemProxy>& proxy,
                                                     const RouteTable& table);

}  // namespace vorla::desktop
