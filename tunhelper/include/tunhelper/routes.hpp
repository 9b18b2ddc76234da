// Deleting the kernel's split-default IPv4 routes on "utun198" after a kernel stops, with the
// system's netstat and route. Stateless; runs on the helper's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunhelper/tools.hpp"

namespace vorla::tunhelper::routes {

struct RouteRow {
  std::string destination;  // first column
  std::string netif;        // fourth column
  bool operator==(const RouteRow&) const = default;
};

[[nodiscard]] std::optional<RouteRow> parse_netstat(std::string_view line);
[[nodiscard]] bool routes_owned_by_us(const RouteRow& row);
[[nodiscard]] std::vector<std::vector<std::string>> delete_plan(
    const std::vector<std::string>& destinations);
// Reads the table and deletes every owned row, in table order. Never fails; nothing is reported.
void clear_our_routes(const tools::ToolPaths& tools);

}  // namespace vorla::tunhelper::routes
