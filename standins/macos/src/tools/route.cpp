// route: "delete" of routes in the simulated routing table. Destinations compare as networks,
// so "0.0.0.0/1" deletes a row netstat shows as "0/1" and the other way round.
#include <optional>

#include "faults.hpp"
#include "network.hpp"
#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kUsage = "usage: route [-dnqtv] command [[modifiers] args]\n";
constexpr int kUsageStatus = 64;  // EX_USAGE

// Equality is field by field, so host bits must be cleared first; parse_network does that for both
// sides of the comparison.
struct Network {
  std::uint32_t address = 0;
  int prefix = 0;
  bool operator==(const Network&) const = default;
};

// The forms netstat prints and route accepts: four octets without a mask are a host (a network
// with -net, its trailing zero octets dropped), fewer are 8 bits per octet.
std::optional<Network> parse_network(const std::string& text, bool force_net) {
  if (text == "default") return Network{0, 0};
  const auto written = parse_written_network(text);
  if (!written) return std::nullopt;
  const std::uint32_t address = written->address;
  int prefix = written->prefix;
  // Starts from /32 and drops eight bits for each zero octet at the end: with the last two octets
  // zero and the second not, /32 becomes /24, then /16. It stops at /8, so the first octet counts
  // even when zero.
  if (!written->has_mask && written->octets == 4 && force_net) {
    while (prefix > 8 && (address & (0xFFu << (32 - prefix))) == 0) prefix -= 8;
  }
  // A 32-bit value must not be shifted by 32, so prefix 0 gets its mask separately. Prefix 1
  // shifts by 31 and gives 0x80000000.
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
  // Affects the wording of the answer alone; the search below compares address and prefix.
  const bool host = force_host || (wanted->prefix == 32 && !force_net);
  const std::string line = std::string("delete ") + (host ? "host " : "net ") + dest;
  bool deleted = false;
  auto done = state.update([&](MacState& s) {
    for (auto it = s.routes.begin(); it != s.routes.end(); ++it) {
      // Rows are read without force_net, whatever the command line says, and a row that does not
      // parse is passed over.
      const auto have = parse_network(it->destination, false);
      if (!have || !(*have == *wanted)) continue;
      if (!ifscope.empty() && it->netif != ifscope) continue;
      if (!gateway.empty() && it->gateway != gateway) continue;
      // Only the first match goes, and the return follows at once because erase invalidates the
      // iterator.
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
  // A planned fault answers before the options are looked at here, so its status replaces even a
  // usage error.
  if (auto planned = apply_planned_fault("route", args, state, false)) return *planned;
  std::size_t i = 0;
  // Options may be bundled, as in "-nq"; their letters are checked and otherwise ignored.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    for (char c : args[i].substr(1)) {
      if (std::string_view("dnqtv").find(c) == std::string_view::npos) return usage();
    }
  }
  if (i >= args.size()) return usage();
  const std::string& command = args[i];
  if (command == "delete") return delete_route(args, i + 1, state);
  // Genuine commands that are not simulated end with status 1, unknown words with the usage status
  // 64.
  if (command == "add" || command == "change" || command == "get" || command == "flush" ||
      command == "monitor") {
    return stand_in_failure("route", "command " + command + " is not simulated");
  }
  return usage();
}

}  // namespace vorla::macos_standin::tools
