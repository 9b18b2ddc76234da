// netstat: "-rn -f inet" prints the simulated routing table, destinations in the Mac's short form
// whichever form is stored; "-an -p tcp" prints this machine's real TCP sockets (/proc/net/tcp
// and tcp6) in the macOS layout, so port checks see real ports.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "faults.hpp"
#include "network.hpp"
#include "tool.hpp"

namespace vorla::macos_standin::tools {
namespace {

constexpr const char* kUsage =
    "usage: netstat [-AaLlnW] [-f address_family | -p protocol]\n"
    "       netstat [-gilns] [-f address_family]\n"
    "       netstat -i | -I interface [-w wait] [-abdgRtS]\n"
    "       netstat -s [-s] [-f address_family | -p protocol] [-w wait]\n"
    "       netstat -i | -I interface -s [-f address_family | -p protocol]\n"
    "       netstat -m [-m]\n"
    "       netstat -r [-Aaln] [-f address_family]\n"
    "       netstat -rs [-s]\n";

// Without -f the family stays empty, and append_sockets then filters out neither IPv4 nor IPv6.
struct Options {
  bool routes = false;
  bool all = false;
  bool wide = false;
  std::string family;
  std::string protocol;
};

// Text longer than the width comes back whole and pushes later columns right; a caller that wants
// it cut must do so first.
std::string pad_right(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

std::string pad_left(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

int print_routes(const StateFile& state) {
  auto s = state.read();
  if (!s) return stand_in_failure("netstat", s.error());
  std::string out = "Routing tables\n\nInternet:\n";
  out += pad_right("Destination", 18) + " " + pad_right("Gateway", 18) + " " +
         pad_right("Flags", 19) + " " + pad_left("Netif", 5) + " " + "Expire\n";
  for (const auto& r : s->routes) {
    // The flags go along because an "H" among them makes mac_destination print all four octets.
    // The gateway is printed as stored.
    out += pad_right(mac_destination(r.destination, r.flags), 18) + " " + pad_right(r.gateway, 18) + " " +
           pad_right(r.flags, 19) + " " + pad_left(r.netif, 5) + " " + pad_left(r.expire, 6) + "\n";
  }
  print_out(out);
  return 0;
}

// macOS state names for the kernel's TCP state numbers (include/net/tcp_states.h).
const char* mac_state(unsigned linux_state) {
  switch (linux_state) {
    case 1: return "ESTABLISHED";
    case 2: return "SYN_SENT";
    case 3: return "SYN_RCVD";
    case 4: return "FIN_WAIT_1";
    case 5: return "FIN_WAIT_2";
    case 6: return "TIME_WAIT";
    case 7: return "CLOSED";
    case 8: return "CLOSE_WAIT";
    case 9: return "LAST_ACK";
    case 10: return "LISTEN";
    case 11: return "CLOSING";
    // 12 is the kernel's second number for a half-open connection, so it shares its name with 3.
    case 12: return "SYN_RCVD";
    default: return "CLOSED";
  }
}

// The address bytes are in network order, as inet_ntop expects; for IPv4 only the first four are
// used.
struct Endpoint {
  bool v4 = true;
  unsigned char addr[16] = {};
  unsigned port = 0;
};

// "0100007F:1EDB": the address words as the kernel printed them from memory, then the port.
std::optional<Endpoint> parse_endpoint(const std::string& field) {
  const auto colon = field.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string hex = field.substr(0, colon);
  Endpoint e;
  // Only these two lengths, one word or four, keep the copy loop below within the 16 bytes of
  // addr.
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  e.v4 = hex.size() == 8;
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    // Copying the word in native byte order undoes the kernel's printing: on a little-endian
    // machine 0100007F is stored as 7F 00 00 01, which is 127.0.0.1. Text that is not hex makes
    // stoul throw, and append_sockets catches that.
    const std::uint32_t word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
    std::memcpy(e.addr + w * 4, &word, 4);
  }
  // The port is printed as a plain number, so it needs no byte swapping: 1EDB is 7899.
  e.port = static_cast<unsigned>(std::stoul(field.substr(colon + 1), nullptr, 16));
  return e;
}

// A mapped address is ten zero bytes, two 0xff bytes and then the IPv4 address, which is why
// mac_address formats from byte 12.
bool is_v4_mapped(const Endpoint& e) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return !e.v4 && std::memcmp(e.addr, prefix, 12) == 0;
}

bool is_any(const Endpoint& e) {
  static const unsigned char zero[16] = {};
  return std::memcmp(e.addr, zero, e.v4 ? 4 : 16) == 0;
}

// macOS prints "host.port", with "*" for the any address and for port 0.
std::string mac_address(const Endpoint& e) {
  std::string host;
  if (is_any(e)) {
    host = "*";
  } else {
    char buf[INET6_ADDRSTRLEN] = {};
    if (e.v4) inet_ntop(AF_INET, e.addr, buf, sizeof buf);
    else if (is_v4_mapped(e)) inet_ntop(AF_INET, e.addr + 12, buf, sizeof buf);
    else inet_ntop(AF_INET6, e.addr, buf, sizeof buf);
    host = buf;
  }
  return host + "." + (e.port == 0 ? std::string("*") : std::to_string(e.port));
}

// If the setting cannot be read the answer is false, so wildcard IPv6 sockets are then listed as
// tcp46.
bool bind_v6_only() {
  std::ifstream in("/proc/sys/net/ipv6/bindv6only");
  int v = 0;
  return (in >> v) && v != 0;
}

// Adds one row per socket to out. A file that cannot be opened adds nothing, so a machine without
// IPv6 still gets its IPv4 list.
void append_sockets(const char* proc_file, bool v6, const Options& o, std::string& out) {
  std::ifstream in(proc_file);
  std::string line;
  std::getline(in, line);  // column heading
  const bool v6_only = v6 && bind_v6_only();
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state_text, queues;
    if (!(fields >> slot >> local_text >> remote_text >> state_text >> queues)) continue;
    std::optional<Endpoint> local, remote;
    unsigned st = 0;
    // stoul throws on malformed or too large numbers; such a line is skipped and the rest of the
    // table is still printed.
    try {
      local = parse_endpoint(local_text);
      remote = parse_endpoint(remote_text);
      st = static_cast<unsigned>(std::stoul(state_text, nullptr, 16));
    } catch (const std::exception&) {
      continue;
    }
    if (!local || !remote) continue;
    const bool listening = st == 10;
    if (listening && !o.all) continue;  // servers only with -a
    std::string proto = "tcp4";
    // The local address decides the name: a mapped one carries IPv4 traffic and counts as tcp4.
    // The family filters below let tcp46 through for both inet and inet6.
    if (v6) {
      if (is_v4_mapped(*local)) proto = "tcp4";
      else if (is_any(*local) && !v6_only) proto = "tcp46";  // a wildcard socket serves both
      else proto = "tcp6";
    }
    // A dual-stack socket belongs to both families, as on macOS.
    if (o.family == "inet" && proto == "tcp6") continue;
    if (o.family == "inet6" && proto == "tcp4") continue;
    unsigned long tx = 0, rx = 0;
    // The kernel writes the send queue before the receive queue, both in hex, while the row prints
    // Recv-Q first. If the field does not parse, the zeros stay.
    std::sscanf(queues.c_str(), "%lx:%lx", &tx, &rx);
    if (listening) tx = rx = 0;  // a listener's numbers are its backlog, which macOS doesn't show
    // Must match the widths in print_tcp, or the rows no longer line up with the heading. 45 holds
    // the longest plain IPv6 address (39), a dot and a five-digit port.
    const std::size_t width = o.wide ? 45 : 22;
    std::string l = mac_address(*local), r = mac_address(*remote);
    if (!o.wide) {
      // pad_right never cuts, so the narrow layout does it here; a long IPv6 address can lose its
      // end and its port, which -W keeps.
      l = l.substr(0, width);
      r = r.substr(0, width);
    }
    char head[64];
    std::snprintf(head, sizeof head, "%-5.5s %6lu %6lu  ", proto.c_str(), rx, tx);
    out += head + pad_right(l, width) + " " + pad_right(r, width) + " " +
           pad_right(mac_state(st), 11) + "\n";
  }
}

int print_tcp(const Options& o) {
  std::string out = o.all ? "Active Internet connections (including servers)\n"
                          : "Active Internet connections\n";
  const std::size_t width = o.wide ? 45 : 22;
  out += "Proto Recv-Q Send-Q  " + pad_right("Local Address", width) + " " +
         pad_right("Foreign Address", width) + " (state)    \n";
  append_sockets("/proc/net/tcp", false, o, out);
  append_sockets("/proc/net/tcp6", true, o, out);
  print_out(out);
  return 0;
}

int usage(const std::string& why) {
  print_err("netstat: " + why + "\n" + kUsage);
  return 1;
}

}  // namespace

int netstat_main(const Args& args, const StateFile& state) {
  // A planned fault comes before option parsing, so it decides the exit status even for arguments
  // that would be rejected.
  if (auto planned = apply_planned_fault("netstat", args, state, false)) return *planned;
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return usage("unexpected argument " + a);
    // Letters may share one word, as in "-an".
    for (std::size_t j = 1; j < a.size(); ++j) {
      const char c = a[j];
      if (c == 'r') o.routes = true;
      else if (c == 'a') o.all = true;
      else if (c == 'n') continue;  // output is always numeric
      else if (c == 'W') o.wide = true;
      else if (c == 'f' || c == 'p') {
        // The value is the rest of the word or else the next argument, so "-finet", "-f inet" and
        // "-anp tcp" all work. Taking the next argument advances i so that it isn't parsed as an
        // option, and the break ends a word whose letters are used up.
        std::string value = a.substr(j + 1);
        if (value.empty()) {
          if (i + 1 >= args.size()) return usage(std::string("option requires an argument -- ") + c);
          value = args[++i];
        }
        (c == 'f' ? o.family : o.protocol) = value;
        break;
      } else {
        return usage(std::string("illegal option -- ") + c);
      }
    }
  }
  if (!o.family.empty() && o.family != "inet" && o.family != "inet6") {
    print_err("netstat: " + o.family + ": unknown address family\n");
    return 1;
  }
  // Routes are handled before the protocol is looked at, so -r wins over -p. The family must be
  // given explicitly, as an empty one is refused too.
  if (o.routes) {
    if (o.family != "inet") {
      return stand_in_failure("netstat", "only the IPv4 routing table (-f inet) is simulated");
    }
    return print_routes(state);
  }
  // Leaving out -p also ends here, because the protocol is then empty.
  if (o.protocol != "tcp") {
    return stand_in_failure("netstat", "only TCP sockets (-p tcp) and -r -f inet are simulated");
  }
  return print_tcp(o);
}

}  // namespace vorla::macos_standin::tools
