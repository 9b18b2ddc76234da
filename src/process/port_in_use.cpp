// port_in_use: the system's TCP socket table as netstat prints it, read line by line, with a bind
// test for the one case the table leaves open (only an IPv6 wildcard listener on the port).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <vector>

#include "base/ascii.hpp"
#include "base/net.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/process/process_waits.hpp"

namespace vorla::desktop {
namespace {

// False for empty text, so an address that ends in its separator, such as "host:", is not read as
// having a port.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The fields are views into the line, valid only while the netstat text lives. Runs of white space
// count as one separator, so column padding yields no empty fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

enum class HostClass { Local, Ipv6Any, Other };

HostClass classify_host(std::string_view protocol, std::string_view raw_host) {
  std::string_view host = trim_white_space(raw_host);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  for (std::string_view local :
       {"*", "0.0.0.0", "127.0.0.1", "localhost", "::ffff:0.0.0.0", "::ffff:127.0.0.1"}) {
    if (equals_ascii_nocase(host, local)) return HostClass::Local;
  }
  const bool ipv6_line =
      protocol.find('6') != std::string_view::npos || host.find(':') != std::string_view::npos;
  if ((host == "::" || host == "::0") && ipv6_line) return HostClass::Ipv6Any;
  return HostClass::Other;
}

// Decides by the state word where it is known, and by the foreign address otherwise.
bool is_listening(std::string_view state_field, std::string_view foreign) {
  std::string_view state = state_field;
  while (!state.empty() && state.front() == '(') state.remove_prefix(1);
  while (!state.empty() && state.back() == ')') state.remove_suffix(1);
  if (equals_ascii_nocase(state, "LISTEN") || equals_ascii_nocase(state, "LISTENING")) {
    return true;
  }
  // These states are ruled out before the foreign address is looked at, because a CLOSED socket
  // can also show a wildcard peer and would then pass for a listener.
  static constexpr std::array<std::string_view, 13> kNotListening = {
      "CLOSED",       "CLOSING",     "LAST_ACK",  "SYN_SENT",   "SYN_RECV",
      "SYN_RECEIVED", "ESTABLISHED", "TIME_WAIT", "CLOSE_WAIT", "FIN_WAIT_1",
      "FIN_WAIT_2",   "FIN_WAIT1",   "FIN_WAIT2"};
  const std::string upper = upper_ascii(state);
  for (std::string_view s : kNotListening) {
    if (upper == s) return false;
  }
  if (foreign == "*.*" || foreign == "*:*") return true;
  const std::optional<NetstatAddress> peer = parse_netstat_address(foreign);
  return peer && peer->port == 0 &&
         (peer->host == "0.0.0.0" || peer->host == "::" || peer->host == "*");
}

}  // namespace

std::string_view to_text(PortVerdict verdict) {
  switch (verdict) {
    case PortVerdict::Taken:
      return "Taken";
    case PortVerdict::Free:
      return "Free";
    case PortVerdict::BindTest:
      return "BindTest";
  }
  return "Taken";
}

std::optional<NetstatAddress> parse_netstat_address(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  std::string_view host;
  std::string_view port;
  // "[::1]:7899" has "]:" at index 4, which gives host "::1" and port "7899".
  if (t.starts_with("[")) {
    const std::size_t close = t.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = t.substr(1, close - 1);
    port = t.substr(close + 2);
  } else {
    // The last separator counts, since an IPv6 host has colons of its own: ":::7899" gives host
    // "::". In "::1.7899" the text after the last colon is "1.7899", not all digits, so the dot
    // splits it into "::1" and 7899.
    const std::size_t colon = t.rfind(':');
    const std::size_t dot = t.rfind('.');
    if (colon != std::string_view::npos && all_digits(t.substr(colon + 1))) {
      host = t.substr(0, colon);
      port = t.substr(colon + 1);
    } else if (dot != std::string_view::npos && all_digits(t.substr(dot + 1))) {
      host = t.substr(0, dot);
      port = t.substr(dot + 1);
    } else {
      return std::nullopt;
    }
  }
  const std::optional<std::uint16_t> n = net::port_number(port);
  if (!n) return std::nullopt;
  return NetstatAddress{std::string(host), *n};
}

std::optional<std::string> run_netstat(const std::filesystem::path& program) {
  const ChildRun run = run_program(program, {"-an", "-p", "tcp"}, {.err = ChildStream::Discard});
  if (!run.succeeded()) return std::nullopt;
  return utf8_lossy(run.out);
}

// Folds all lines for the port into three flags and decides only at the end, so the order of the
// lines does not matter.
PortVerdict netstat_port_verdict(std::string_view output, std::uint16_t port) {
  bool local_listener = false;
  bool local_connection = false;
  bool ipv6_listener = false;
  std::size_t pos = 0;
  // The last line may lack a line end: end then becomes the size, and pos moves one past it, which
  // ends the loop.
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);

    const std::vector<std::string_view> f = split_fields(line);
    // The columns are protocol, two queue sizes, local address, foreign address and state.
    // Headings fail this test, and so does a line without a state.
    if (f.size() < 6 || !has_prefix_ascii_nocase(f[0], "tcp")) continue;
    const std::optional<NetstatAddress> local = parse_netstat_address(f[3]);
    if (!local || local->port != port) continue;
    const bool listening = is_listening(f[5], f[4]);
    switch (classify_host(f[0], local->host)) {
      case HostClass::Local:
        if (listening) {
          local_listener = true;
        } else {
          local_connection = true;
        }
        break;
      case HostClass::Ipv6Any:
        if (listening) ipv6_listener = true;
        break;
      case HostClass::Other:
        break;
    }
  }
  // A local connection alone, for example one left in TIME_WAIT, does not take the port. Beside an
  // IPv6 wildcard listener it does, without a bind test.
  if (local_listener || (local_connection && ipv6_listener)) return PortVerdict::Taken;
  if (!ipv6_listener) return PortVerdict::Free;
  return PortVerdict::BindTest;
}

bool loopback_bind_works(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host and service only, so no name service is asked.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &found) != 0) return false;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd = net::open_socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (!fd) continue;
    // Without SO_REUSEADDR, old connections in TIME_WAIT could fail the bind although nobody
    // listens.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The listen is part of the test: with SO_REUSEADDR, some systems let two sockets bind the
    // same port and refuse only the second listen.
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.get(), 128) == 0) {
      return true;  // the socket closes here, before the answer is used
    }
  }
  return false;
}

// A failed run is kept as an absent value, not as empty text, so that in_use can tell it from a
// table without a matching line, which means Free.
PortTable PortTable::read(const ToolPaths& tools) {
  // Only the netstat of the tool paths is run: a second one found through PATH would let the
  // environment choose the program whose answer decides.
  return PortTable(run_netstat(tools.netstat));
}

bool PortTable::in_use(std::uint16_t port) const {
  if (!netstat_output_) return true;
  switch (netstat_port_verdict(*netstat_output_, port)) {
    case PortVerdict::Taken:
      return true;
    case PortVerdict::Free:
      return false;
    case PortVerdict::BindTest:
      // The table is a snapshot but this bind is live, so two calls on one PortTable can differ
      // here.
      return !loopback_bind_works(port);
  }
  return true;
}

// Each call runs netstat anew; for several ports, keep one PortTable and ask it repeatedly.
bool port_in_use(std::uint16_t port, const ToolPaths& tools) {
  return PortTable::read(tools).in_use(port);
}

bool port_in_use(std::uint16_t port) { return port_in_use(port, active_tool_paths()); }

}  // namespace vorla::desktop
