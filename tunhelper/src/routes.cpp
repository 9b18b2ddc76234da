#include "tunhelper/routes.hpp"

#include <array>
#include <cstdint>

#include "base/utf8.hpp"
#include "tunhelper/protocol.hpp"

namespace vorla::tunhelper::routes {
namespace {

// The kernel's split-default routes, in their long form. A row matches one when it names the same
// network, since netstat prints the short form ("0/1", "1", "128.0/1").
constexpr std::array<std::string_view, 9> kOwnedDestinations = {
    "0.0.0.0/1", "128.0.0.0/1", "1.0.0.0/8",  "2.0.0.0/7", "4.0.0.0/6",
    "8.0.0.0/5", "16.0.0.0/4",  "32.0.0.0/3", "64.0.0.0/2"};

struct Network {
  std::uint32_t address = 0;
  int prefix = 0;
  bool operator==(const Network&) const = default;
};

std::optional<unsigned> decimal(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Dotted octets, trailing zero octets left out, with an optional "/prefix"; without one, four
// octets are a host and fewer take the class's own mask (A 8, B 16, C 24; D and E have none).
// A host part beyond the mask is no network.
std::optional<Network> parse_network(std::string_view text) {
  const auto slash = text.find('/');
  std::string_view dotted = text.substr(0, slash);
  Network n;
  int octets = 0;
  while (true) {
    const auto dot = dotted.find('.');
    auto octet = decimal(dotted.substr(0, dot), 255);
    if (!octet || octets == 4) return std::nullopt;
    n.address |= *octet << (24 - 8 * octets);
    ++octets;
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  if (slash != std::string_view::npos) {
    auto p = decimal(text.substr(slash + 1), 32);
    if (!p) return std::nullopt;
    n.prefix = static_cast<int>(*p);
  } else if (octets == 4) {
    n.prefix = 32;
  } else {
    const unsigned first = n.address >> 24;
    if (first >= 224) return std::nullopt;
    n.prefix = first < 128 ? 8 : first < 192 ? 16 : 24;
  }
  const std::uint32_t mask = n.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - n.prefix);
  if ((n.address & ~mask) != 0) return std::nullopt;
  return n;
}

// The long form of the owned destination the row names, if any.
std::optional<std::string_view> owned_destination(const RouteRow& row) {
  if (row.netif != protocol::kDevice) return std::nullopt;
  const auto network = parse_network(row.destination);
  if (!network) return std::nullopt;
  for (std::string_view owned : kOwnedDestinations) {
    if (parse_network(owned) == network) return owned;
  }
  return std::nullopt;
}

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

bool routes_owned_by_us(const RouteRow& row) { return owned_destination(row).has_value(); }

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
    table = utf8_lossy(r->out);
  }
  std::vector<std::string> owned;
  std::size_t pos = 0;
  while (pos < table.size()) {
    auto nl = table.find('\n', pos);
    if (nl == std::string::npos) nl = table.size();
    std::string_view line(table.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The long form goes to route: the Mac's route reads a bare "1" as the host 0.0.0.1.
    auto row = parse_netstat(line);
    if (!row) continue;
    if (auto owned_as = owned_destination(*row)) owned.emplace_back(*owned_as);
  }
  for (const auto& cmd : delete_plan(owned)) {
    if (cmd.size() != 6 || cmd.back() != protocol::kDevice) continue;
    // The plan's first item names the tool; it runs from its absolute path, never PATH.
    std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    (void)tools::run_tool(tools.route, args, tools::Output::Discard);
  }
}

}  // namespace vorla::tunhelper::routes
