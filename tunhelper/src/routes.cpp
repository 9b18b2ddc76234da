#include "tunhelper/routes.hpp"

#include <algorithm>
#include <array>

#include "tunhelper/auth.hpp"
#include "tunhelper/protocol.hpp"

namespace vorla::tunhelper::routes {
namespace {

// Compared as texts, never parsed: only the kernel's own split-default routes match.
constexpr std::array<std::string_view, 9> kOwnedDestinations = {
    "0.0.0.0/1", "128.0.0.0/1", "1.0.0.0/8",  "2.0.0.0/7", "4.0.0.0/6",
    "8.0.0.0/5", "16.0.0.0/4",  "32.0.0.0/3", "64.0.0.0/2"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::optional<RouteRow> parse_netstat(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  if (fields.size() < 4) return std::nullopt;
  return RouteRow{std::string(fields[0]), std::string(fields[3])};
}

bool routes_owned_by_us(const RouteRow& row) {
  return row.netif == protocol::kDevice &&
         std::find(kOwnedDestinations.begin(), kOwnedDestinations.end(), row.destination) !=
             kOwnedDestinations.end();
}

std::vector<std::vector<std::string>> delete_plan(const std::vector<std::string>& destinations) {
  std::vector<std::vector<std::string>> plan;
  for (const auto& d : destinations) {
    plan.push_back({"route", "-n", "delete", d, "-ifscope", protocol::kDevice});
  }
  return plan;
}

void clear_our_routes(const tools::ToolPaths& tools) {
  std::string table;
  if (auto r = tools::run_tool(tools.netstat, {"-rn", "-f", "inet"}, tools::Output::Capture)) {
    table = auth::lossy_utf8(r->out);
  }
  std::vector<std::string> owned;
  std::size_t pos = 0;
  while (pos < table.size()) {
    auto nl = table.find('\n', pos);
    if (nl == std::string::npos) nl = table.size();
    std::string_view line(table.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto row = parse_netstat(line);
    if (row && routes_owned_by_us(*row)) owned.push_back(row->destination);
  }
  for (const auto& cmd : delete_plan(owned)) {
    if (cmd.size() != 6 || cmd.back() != protocol::kDevice) continue;
    // The plan's first item names the tool; it runs from its absolute path, never PATH.
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    (void)tools::run_tool(tools.route, args, tools::Output::Discard);
  }
}

}  // namespace vorla::tunhelper::routes
