/*
 * Reduces the output of `netstat` to the few routes that matter for a takeover of the default
 * route, and condenses such a table into the snapshot that `route_guard` later compares with a
 * fresh one. Text passes from `read_route_table` through `parse_route_table` to `add_route_entry`,
 * where `canonical_destination` decides whether a line is kept and under which spelling. A table
 * therefore holds at most one default route plus split-default entries. `read_proxy_and_routes`
 * pairs the table with a reading of the system proxies.
 */
#include "desktop/occupy/routes.hpp"

#include "base/ascii.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "tool_reads.hpp"

namespace vorla::desktop {
namespace {

struct Canonical {
  const char* canonical;
  std::initializer_list<const char*> forms;
};

// netstat on a Mac drops trailing zero octets and a classful mask ("1" is 1.0.0.0/8, "128.0/1"
// is 128.0.0.0/1); the long forms are accepted as well.
const Canonical kSplitDefaults[] = {
    {"0.0.0.0/1", {"0/1", "0.0/1", "0.0.0.0/1"}},
    {"128.0.0.0/1", {"128/1", "128.0/1", "128.0.0.0/1"}},
    {"1.0.0.0/8", {"1", "1/8", "1.0/8", "1.0.0.0/8"}},
    {"2.0.0.0/7", {"2/7", "2.0/7", "2.0.0.0/7"}},
    {"4.0.0.0/6", {"4/6", "4.0/6", "4.0.0.0/6"}},
    {"8.0.0.0/5", {"8/5", "8.0/5", "8.0.0.0/5"}},
    {"16.0.0.0/4", {"16/4", "16.0/4", "16.0.0.0/4"}},
    {"32.0.0.0/3", {"32/3", "32.0/3", "32.0.0.0/3"}},
    {"64.0.0.0/2", {"64/2", "64.0/2", "64.0.0.0/2"}},
};

std::string trimmed(std::string_view s) { return std::string(trim_white_space(s)); }

bool same_name(std::string_view a, std::string_view b) {
  return equals_ascii_nocase(trim_white_space(a), trim_white_space(b));
}

bool is_field_space(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// The fields are views into `line`, so its text must outlive them. Runs of blanks count as one
// separator and yield no empty fields.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_field_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_field_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

}  // namespace

std::optional<std::string> canonical_destination(std::string_view destination) {
  const std::string_view d = trim_white_space(destination);
  if (equals_ascii_nocase(d, "default") || d == "0.0.0.0/0") return std::string("default");
  for (const Canonical& c : kSplitDefaults) {
    for (const char* form : c.forms) {
      if (d == form) return std::string(c.canonical);
    }
  }
  return std::nullopt;
}

void add_route_entry(RouteTable& table, std::string_view destination, std::string_view interface,
                     std::string_view gateway) {
  auto canonical = canonical_destination(destination);
  if (!canonical) return;
  RouteEntry entry{std::move(*canonical), trimmed(interface), trimmed(gateway)};
  if (entry.destination == "default") {
    // The first default route listed wins; later ones are dropped.
    if (!table.default_route) table.default_route = std::move(entry);
    return;
  }
  for (const auto& e : table.entries) {
    // The gateway does not count towards a duplicate. The same destination on two interfaces stays
    // as two entries, so `route_guard` still sees the one on a foreign device.
    if (e.destination == entry.destination && e.interface == entry.interface) return;
  }
  table.entries.push_back(std::move(entry));
}

RouteTable parse_route_table(std::string_view netstat_output) {
  RouteTable table;
  std::string_view text = netstat_output;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto f = fields_of(line);
    if (f.size() >= 4) add_route_entry(table, f[0], f[3], f[1]);
    // Must come before the advance: `npos + 1` wraps to 0, which would remove nothing and loop
    // forever on the last line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return table;
}

Result<RouteTable, std::string> read_route_table() {
  const ChildRun run = run_program(active_tool_paths().netstat, {"-rn", "-f", "inet"});
  if (!run.succeeded()) return fail(std::string("无法读取系统路由（netstat）。"));
  return parse_route_table(trim_white_space(utf8_lossy(run.out)));
}

// Entries with a blank interface are skipped explicitly, since `same_name` would match them to a
// blank argument.
std::vector<RouteEntry> routes_on_interface(const RouteTable& table, std::string_view interface) {
  std::vector<RouteEntry> found;
  for (const auto& e : table.entries) {
    if (!trim_white_space(e.interface).empty() && same_name(e.interface, interface)) {
      found.push_back(e);
    }
  }
  return found;
}

bool is_tun_interface(std::string_view name) {
  const std::string n = to_ascii_lower(trim_white_space(name));
  if (n.empty()) return false;
  return n.starts_with("tun") || n.starts_with("utun") || n == "meta" || n == "mihomo" ||
         n.find("wintun") != std::string::npos || n.find("clash") != std::string::npos;
}

RouteSnapshot snapshot_from_table(const RouteTable& table, ConnectionMode mode) {
  RouteSnapshot snap;
  if (table.default_route) snap.default_interface = table.default_route->interface;
  if (mode == ConnectionMode::Tun) {
    // `in_tun` is set even if this finds nothing; `route_guard` then skips its check for vanished
    // routes.
    for (const auto& e : routes_on_interface(table, kTunDevice)) {
      snap.tun_routes.push_back(e.destination);
    }
    snap.in_tun = true;
  }
  return snap;
}

// A failed read is not reported but gives an empty `default_interface`, which `route_guard` treats
// as a moved default route.
RouteSnapshot snapshot_tun_routes(ConnectionMode mode) {
  auto table = read_route_table();
  return snapshot_from_table(table ? *table : RouteTable{}, mode);
}

Result<ProxyAndRoutes, std::string> read_proxy_and_routes(ReadPace pace) {
  if (pace == ReadPace::OneByOne) {
    auto proxy = read_system_proxies(pace);
    if (!proxy) return fail(proxy.error());
    auto table = read_route_table();
    if (!table) return fail(table.error());
    return ProxyAndRoutes{std::move(proxy).value(), std::move(table).value()};
  }
  // Both reads at once; the proxy's failure comes first, as when they run one after the other.
  auto routes = occupy_detail::start_read([] { return read_route_table(); });
  auto proxy = read_system_proxies(pace);
  // Collected before either error is checked, so a proxy failure does not return ahead of the
  // route read.
  auto table = routes.get();
  if (!proxy) return fail(proxy.error());
  if (!table) return fail(table.error());
  return ProxyAndRoutes{std::move(proxy).value(), std::move(table).value()};
}

}  // namespace vorla::desktop
