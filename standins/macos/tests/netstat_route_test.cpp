// netstat's routing table and real socket table, and route's deletions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <sstream>

#include "base/unique_fd.hpp"
#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// Splits the output into lines and each line into fields at white space, so checks on content do
// not depend on column widths. Empty columns leave no field behind, so a row can be shorter than
// its heading.
std::vector<std::vector<std::string>> rows_of(const std::string& out) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    std::string f;
    while (fields >> f) row.push_back(f);
    // Blank lines are kept as empty rows, so an index here equals the line number in the output,
    // counted from 0.
    rows.push_back(row);
  }
  return rows;
}

// Mixes the long and short ways to write a network on utun198. The last row is 0/1 on utun5, the
// same network as the first row, so deletions must look at the interface too.
const std::vector<Route> kTun = {{"0.0.0.0/1", "198.18.0.1", "UGSc", "utun198", ""},
                                 {"128.0/1", "198.18.0.1", "UGSc", "utun198", ""},
                                 {"1", "198.18.0.1", "UGSc", "utun198", ""},
                                 {"0/1", "10.9.0.1", "UGSc", "utun5", ""}};

TEST_F(ToolsFolder, NetstatPrintsTheRoutingTableInTheMacLayout) {
  change([](MacState& s) { s.routes = {{"default", "192.168.1.1", "UGScg", "en0", ""},
                                       {"169.254", "link#11", "UCS", "en0", "!"},
                                       {"1.0.0.0/8", "198.18.0.1", "UGSc", "utun198", ""}}; });
  auto r = run("netstat", {"-rn", "-f", "inet"});
  EXPECT_EQ(r.status, 0);
  // Compared byte for byte, because readers of the real tool may depend on its columns. An empty
  // Expire still leaves its padding at the end of the line, and "!" is set to the right.
  EXPECT_EQ(r.out,
            "Routing tables\n\nInternet:\n"
            "Destination        Gateway            Flags               Netif Expire\n"
            "default            192.168.1.1        UGScg                 en0       \n"
            "169.254            link#11            UCS                   en0      !\n"
            "1                  198.18.0.1         UGSc                utun198       \n");
}

TEST_F(ToolsFolder, NetstatPrintsDestinationsInTheMacShortForm) {
  struct Row {
    const char* name;
    const char* stored;
    const char* flags;
    const char* shown;
  };
  const Row rows[] = {
      {"tun 0/1", "0.0.0.0/1", "UGSc", "0/1"},
      {"tun 1, class A default mask", "1.0.0.0/8", "UGSc", "1"},
      {"tun 2/7", "2.0.0.0/7", "UGSc", "2/7"},
      {"tun 4/6", "4.0.0.0/6", "UGSc", "4/6"},
      {"tun 8/5", "8.0.0.0/5", "UGSc", "8/5"},
      {"tun 16/4", "16.0.0.0/4", "UGSc", "16/4"},
      {"tun 32/3", "32.0.0.0/3", "UGSc", "32/3"},
      {"tun 64/2", "64.0.0.0/2", "UGSc", "64/2"},
      {"tun 128.0/1, class B keeps two octets", "128.0.0.0/1", "UGSc", "128.0/1"},
      {"already short", "128.0/1", "UGSc", "128.0/1"},
      {"short without mask", "1", "UGSc", "1"},
      {"long form of default", "0.0.0.0/0", "UGScg", "default"},
      {"default", "default", "UGScg", "default"},
      {"class C default mask", "192.168.1.0/24", "UCS", "192.168.1"},
      {"class D keeps its mask", "224.0.0.0/4", "UmCS", "224.0.0/4"},
      {"class A", "10.0.0.0/8", "UCS", "10"},
      {"class B other mask", "172.16.0.0/12", "UCS", "172.16/12"},
      {"class A longer mask", "10.1.0.0/16", "UCS", "10.1/16"},
      {"host route", "10.0.0.1/32", "UH", "10.0.0.1"},
      {"host route at a network address", "1.0.0.0/32", "UH", "1.0.0.0"},
      {"host without mask", "127.0.0.1", "UH", "127.0.0.1"},
      {"network with a /32 mask", "192.168.1.1/32", "UCS", "192.168.1.1/32"},
      {"host part kept", "1.2.3.4/8", "UGSc", "1.2.3.4/8"},
      {"not an address", "link#11", "UCS", "link#11"},
      {"bad octet", "1.256/16", "UCS", "1.256/16"},
  };
  change([&](MacState& s) {
    s.routes.clear();
    // The gateway is a single word, so after splitting, the destination is field 0 and the gateway
    // field 1 in each row.
    for (const Row& row : rows) s.routes.push_back({row.stored, "link#11", row.flags, "en0", ""});
  });
  auto r = run("netstat", {"-rn", "-f", "inet"});
  ASSERT_EQ(r.status, 0);
  const auto table = rows_of(r.out);
  // Four lines come before the first route: the title, a blank line, "Internet:" and the column
  // headings. The row count must match before the loop indexes the table from 4.
  ASSERT_EQ(table.size(), 4 + std::size(rows)) << r.out;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(table[4 + i].at(0), rows[i].shown);
    EXPECT_EQ(table[4 + i].at(1), "link#11");
  }
  // The stored text is left alone, and route finds a short-printed row by either form.
  EXPECT_EQ(read_state().routes.at(1).destination, "1.0.0.0/8");
  EXPECT_EQ(run("route", {"-n", "delete", "1", "-ifscope", "en0"}).status, 0);
  EXPECT_EQ(run("route", {"-n", "delete", "16.0.0.0/4", "-ifscope", "en0"}).status, 0);
  EXPECT_EQ(run("route", {"-n", "delete", "172.16/12", "-ifscope", "en0"}).status, 0);
  std::vector<std::string> left;
  for (const auto& route : read_state().routes) left.push_back(route.destination);
  EXPECT_EQ(std::count(left.begin(), left.end(), "1.0.0.0/8"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "16.0.0.0/4"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "172.16.0.0/12"), 0);
  // Three runs, three rows gone. This catches a delete that takes every matching row, since the
  // stored "1" must survive the first run.
  EXPECT_EQ(left.size(), std::size(rows) - 3);
}

TEST_F(ToolsFolder, NetstatRefusesWhatItDoesNotSimulate) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* err_part;
  };
  // A plain -rn is refused like inet6, as without a family it asks for more than the IPv4 table.
  // Each of these must fail loudly rather than print a partial table.
  const Row rows[] = {
      {"IPv6 routes", {"-rn", "-f", "inet6"}, 1, "only the IPv4 routing table"},
      {"all routes", {"-rn"}, 1, "only the IPv4 routing table"},
      {"udp", {"-an", "-p", "udp"}, 1, "only TCP sockets"},
      {"bad family", {"-rn", "-f", "appletalk"}, 1, "appletalk: unknown address family"},
      {"bad option", {"-z"}, 1, "illegal option -- z"},
      {"missing value", {"-an", "-p"}, 1, "option requires an argument -- p"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run("netstat", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
    // A refusal leaves stdout empty, so a caller that ignores the status cannot mistake part of an
    // answer for a table.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ToolsFolder, RouteDeletesMatchingNetworksOnTheGivenInterface) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::vector<std::string> left;  // destinations on utun198 after the run, in order
  };
  const Row rows[] = {
      {"exact text", {"-n", "delete", "0.0.0.0/1", "-ifscope", "utun198"}, 0,
       "delete net 0.0.0.0/1\n", {"128.0/1", "1"}},
      {"other form of the same network", {"-n", "delete", "128.0.0.0/1", "-ifscope", "utun198"}, 0,
       "delete net 128.0.0.0/1\n", {"0.0.0.0/1", "1"}},
      {"classful row", {"-n", "delete", "1.0.0.0/8", "-ifscope", "utun198"}, 0,
       "delete net 1.0.0.0/8\n", {"0.0.0.0/1", "128.0/1"}},
      {"other interface only", {"-n", "delete", "2.0.0.0/7", "-ifscope", "utun198"}, 1,
       "delete net 2.0.0.0/7: not in table\n", {"0.0.0.0/1", "128.0/1", "1"}},
      {"host part differs", {"-n", "delete", "1.2.3.4", "-ifscope", "utun198"}, 1,
       "delete host 1.2.3.4: not in table\n", {"0.0.0.0/1", "128.0/1", "1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The table is set again for each row, so the rows do not depend on one another, unlike a
    // sequence of deletes on one state.
    change([](MacState& s) { s.routes = kTun; });
    auto r = run("route", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    // A failed delete reports twice: the "not in table" line on stdout, checked above, and this
    // one on stderr.
    EXPECT_EQ(r.err, row.status == 0 ? "" : "route: writing to routing socket: not in table\n");
    std::vector<std::string> left;
    bool utun5_kept = false;
    for (const auto& route : read_state().routes) {
      if (route.netif == "utun198") left.push_back(route.destination);
      utun5_kept = utun5_kept || route.netif == "utun5";
    }
    EXPECT_EQ(left, row.left);
    EXPECT_TRUE(utun5_kept);
  }
}

// Two identical rows need two runs, and a third run fails with 1. A caller that wants them all
// gone therefore has to repeat the command until it reports a failure.
TEST_F(ToolsFolder, RouteDeletesOneDuplicatePerRun) {
  change([](MacState& s) {
    s.routes = {{"0.0.0.0/1", "198.18.0.1", "UGSc", "utun198", ""},
                {"0.0.0.0/1", "198.18.0.1", "UGSc", "utun198", ""}};
  });
  const std::vector<std::string> del = {"-n", "delete", "0.0.0.0/1", "-ifscope", "utun198"};
  EXPECT_EQ(run("route", del).status, 0);
  EXPECT_EQ(read_state().routes.size(), 1u);
  EXPECT_EQ(run("route", del).status, 0);
  EXPECT_TRUE(read_state().routes.empty());
  EXPECT_EQ(run("route", del).status, 1);
}

TEST_F(ToolsFolder, RouteRefusesBadArguments) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  // A command line that is malformed exits with 64. One that is well formed but has an address
  // that cannot be read, such as an octet of 300, or a command that is not simulated, exits with
  // 1.
  const Row rows[] = {
      {"no command", {"-n"}, 64},
      {"unknown command", {"-n", "frobnicate"}, 64},
      {"unknown flag", {"-z", "delete", "1"}, 64},
      {"no destination", {"-n", "delete"}, 64},
      {"ifscope without name", {"-n", "delete", "1", "-ifscope"}, 64},
      {"bad address", {"-n", "delete", "300.1/8"}, 1},
      {"not simulated", {"-n", "add", "1", "10.0.0.1"}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run("route", row.args).status, row.status);
  }
  // One check after the loop is enough: had any row changed the state, it would still differ here.
  EXPECT_EQ(read_state(), default_mac());
}

// Opens a real listening socket on a port the kernel picks and gives that port back through the
// pointer. When bind or listen fails it returns an empty descriptor and leaves the port alone, so
// callers must check valid() first. The returned object owns the socket, which listens for as long
// as that object holds it.
UniqueFd tcp_listener(int family, const char* address, int* port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Zeroed storage means port 0, which asks the kernel for a free port, so tests running side by
  // side do not collide.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, address, &in->sin_addr);
    // The length must fit the family. It goes to bind, and later tells getsockname how much room
    // there is.
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    len = sizeof *in6;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0) {
    return UniqueFd();
  }
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  *port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// The rows of `netstat -an -p tcp` whose local address ends in the port.
std::vector<std::vector<std::string>> socket_rows(const std::string& out, int port) {
  std::vector<std::vector<std::string>> found;
  // The dot is part of the suffix, so port 443 does not match an address that ends in ".1443".
  const std::string suffix = "." + std::to_string(port);
  for (auto& row : rows_of(out)) {
    // Headings and short lines have fewer than six fields and are passed over before field 3, the
    // local address, is read. A connection whose far end has the port is not matched.
    if (row.size() >= 6 && row[3].size() > suffix.size() &&
        row[3].compare(row[3].size() - suffix.size(), suffix.size(), suffix) == 0) {
      found.push_back(row);
    }
  }
  return found;
}

TEST_F(ToolsFolder, NetstatSeesARealListenerAndItsConnection) {
  int port = 0;
  UniqueFd listener = tcp_listener(AF_INET, "127.0.0.1", &port);
  ASSERT_TRUE(listener.valid());
  auto r = run("netstat", {"-an", "-p", "tcp"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(rows_of(r.out)[0], (std::vector<std::string>{"Active", "Internet", "connections",
                                                          "(including", "servers)"}));
  // Skips the first line and compares the first 21 characters of the column headings, spaces
  // included, as rows_of would hide the spacing.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 21), "Proto Recv-Q Send-Q  ");
  EXPECT_EQ(socket_rows(r.out, port),
            (std::vector<std::vector<std::string>>{
                {"tcp4", "0", "0", "127.0.0.1." + std::to_string(port), "*.*", "LISTEN"}}));

  // Without -a servers are left out; a connection shows from both ends.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Nobody calls accept. The kernel completes the handshake from the listen queue, so connect
  // returns and the connection is already established on both sides.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  r = run("netstat", {"-n", "-p", "tcp"});
  ASSERT_EQ(r.status, 0);
  // The client's own row has the port in its foreign address, which socket_rows does not look at,
  // so just the server side's end is counted.
  const auto rows = socket_rows(r.out, port);
  ASSERT_EQ(rows.size(), 1u) << r.out;  // the accepted end; the listener is a server
  EXPECT_EQ(rows[0][0], "tcp4");
  EXPECT_EQ(rows[0][5], "ESTABLISHED");

  listener.reset();
  r = run("netstat", {"-an", "-p", "tcp"});
  // Only the LISTEN row has to be gone. The connection may still show in some other state for a
  // while, so no row count is checked.
  for (const auto& row : socket_rows(r.out, port)) EXPECT_NE(row[5], "LISTEN");
}

TEST_F(ToolsFolder, NetstatShowsIpv6ListenersInTheMacForm) {
  struct Row {
    const char* name;
    const char* address;
    std::string proto;
    std::string host;
  };
  // The helper does not ask for IPv6 only, so by the usual system default a socket on "::" takes
  // IPv4 as well. It is shown as tcp46 with "*" for the host, while ::1 stays tcp6.
  const Row rows[] = {{"loopback", "::1", "tcp6", "::1"}, {"any", "::", "tcp46", "*"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int port = 0;
    UniqueFd listener = tcp_listener(AF_INET6, row.address, &port);
    // The skip returns from the whole test, not just from this row.
    if (!listener.valid()) GTEST_SKIP() << "no IPv6 on this machine";
    auto r = run("netstat", {"-an", "-p", "tcp"});
    EXPECT_EQ(socket_rows(r.out, port),
              (std::vector<std::vector<std::string>>{
                  {row.proto, "0", "0", row.host + "." + std::to_string(port), "*.*", "LISTEN"}}));
    auto v4 = run("netstat", {"-an", "-p", "tcp", "-f", "inet"});
    // With -f inet the tcp46 listener still appears, because it serves IPv4 too, and the tcp6 one
    // is left out.
    EXPECT_EQ(socket_rows(v4.out, port).size(), row.proto == "tcp46" ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vorla::macos_standin
