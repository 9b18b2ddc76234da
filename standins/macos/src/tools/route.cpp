// route: "delete" of routes in the simulated routing table. Destinations compare as networks,
// so "0.0.0.0/1" deletes a row netstat shows as "0/1" and the other way round.
#include <charconv>
#include <optional>

#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kUsage = "usage: route [-dnqtv] command [[modifiers] args]\n";
constexpr int kUsageStatus = 64;  // EX_USAGE

struct Network {
  std::uint32_t address = 0;
  int prefix = 0;
  bool operator==(const Network&) const = default;
};

std::optional<unsigned> small_number(const std::string& s, unsigned max) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

// The forms netstat prints and route accepts: "default", dotted octets left-aligned ("192.168.1"
// is 192.168.1.0/24, four octets a host), with an optional "/prefix".
std::optional<Network> parse_network(const std::string& text, bool force_net) {
  if (text == "default") return Network{0, 0};
  const auto slash = text.find('/');
  const std::string dotted = text.substr(0, slash);
  std::uint32_t address = 0;
  int octets = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = dotted.find('.', start);
    auto octet = small_number(dotted.substr(start, dot - start), 255);
    if (!octet || octets == 4) return std::nullopt;
    address |= *octet << (24 - 8 * octets);
    ++octets;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  int prefix = 8 * octets;
  if (slash != std::string::npos) {
    auto p = small_number(text.substr(slash + 1), 32);
    if (!p) return std::nullopt;
    prefix = static_cast<int>(*p);
  } else if (octets == 4 && force_net) {
    prefix = 32;
    while (prefix > 8 && (address & (0xFFu << (32 - prefix))) == 0) prefix -= 8;
  }
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return Network{address & mask, prefix};
}

int usage() {
  print_err(kUsage);
  return kUsageStatus;
}

int delete_route(const Args& args, std::size_t i, const StateFile& state) {
  bool force_net = false, force_host = false;
  std::string ifscope;
  std::vector<std::string> positional;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-net") force_net = true;
    else if (a == "-host") force_host = true;
    else if (a == "-inet") continue;
    else if (a == "-ifscope") {
      if (i + 1 >= args.size()) return usage();
      ifscope = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return stand_in_failure("route", "modifier " + a + " is not simulated");
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) return usage();
  const std::string& dest = positional[0];
  const std::string gateway = positional.size() == 2 ? positional[1] : "";
  const auto wanted = parse_network(dest, force_net);
  if (!wanted) {
    print_err("route: bad address: " + dest + "\n");
    return 1;
  }
  const bool host = force_host || (wanted->prefix == 32 && !force_net);
  const std::string line = std::string("delete ") + (host ? "host " : "net ") + dest;
  bool deleted = false;
  auto done = state.update([&](MacState& s) {
    for (auto it = s.routes.begin(); it != s.routes.end(); ++it) {
      const auto have = parse_network(it->destination, false);
      if (!have || !(*have == *wanted)) continue;
      if (!ifscope.empty() && it->netif != ifscope) continue;
      if (!gateway.empty() && it->gateway != gateway) continue;
      s.routes.erase(it);
      deleted = true;
      return true;
    }
    return false;
  });
  if (!done) return stand_in_failure("route", done.error());
  if (!deleted) {
    print_err("route: writing to routing socket: not in table\n");
    print_out(line + ": not in table\n");
    return 1;
  }
  print_out(line + (gateway.empty() ? "" : ": gateway " + gateway) + "\n");
  return 0;
}

}  // namespace

int route_main(const Args& args, const StateFile& state) {
  std::size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    for (char c : args[i].substr(1)) {
      if (std::string_view("dnqtv").find(c) == std::string_view::npos) return usage();
    }
  }
  if (i >= args.size()) return usage();
  const std::string& command = args[i];
  if (command == "delete") return delete_route(args, i + 1, state);
  if (command == "add" || command == "change" || command == "get" || command == "flush" ||
      command == "monitor") {
    return stand_in_failure("route", "command " + command + " is not simulated");
  }
  return usage();
}

}  // namespace vorla::macos_standin::tools
