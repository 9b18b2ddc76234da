// port_in_use: the reading of netstat's table (macOS lines) and the real answer for sockets of
// this test, through the stand-in netstat that prints this machine's sockets. Ephemeral ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "desktop/process/process_waits.hpp"
#include "testsupport/own_network.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ParseNetstatAddress, Forms) {
  struct Row {
    const char* name;
    const char* text;
    // Holds nothing where the text has no usable port: 65536 is one more than 16 bits can hold,
    // and the star in *.* is not a number.
    std::optional<NetstatAddress> address;
  } rows[] = {
      {"macOS IPv4", "127.0.0.1.7899", NetstatAddress{"127.0.0.1", 7899}},
      {"macOS any", "*.7899", NetstatAddress{"*", 7899}},
      {"macOS IPv6", "::1.7899", NetstatAddress{"::1", 7899}},
      {"colon form", "0.0.0.0:9090", NetstatAddress{"0.0.0.0", 9090}},
      {"brackets", " [::]:33210 ", NetstatAddress{"::", 33210}},
      {"port 0", "0.0.0.0.0", NetstatAddress{"0.0.0.0", 0}},
      {"port too large", "127.0.0.1.65536", std::nullopt},
      {"no port", "*.*", std::nullopt},
      {"bracket without port", "[::1]", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_netstat_address(row.text), row.address);
  }
}

// Each row is a small table and the verdict it must give for port 7899. An IPv4 or dual-stack
// listener takes the port, while an IPv6 any listener alone leaves the question open, since the
// table does not tell whether it also covers IPv4. An established IPv4 connection is Free by
// itself, but beside that open case it tips the verdict to Taken.
TEST(NetstatPortVerdict, Table) {
  // Put before every row's lines, so the verdict also has to pass over the two heading lines.
  const std::string header =
      "Active Internet connections (including servers)\n"
      "Proto Recv-Q Send-Q  Local Address          Foreign Address        (state)\n";
  struct Row {
    const char* name;
    std::string lines;
    // The row with 17899 guards against matching 7899 as a mere ending of a longer number.
    std::uint16_t port;
    PortVerdict verdict;
  } rows[] = {
      {"local IPv4 listener",
       "tcp4       0      0  127.0.0.1.7899         *.*                    LISTEN\n", 7899,
       PortVerdict::Taken},
      {"another port",
       "tcp4       0      0  127.0.0.1.17899        *.*                    LISTEN\n", 7899,
       PortVerdict::Free},
      {"dual-stack wildcard",
       "tcp46      0      0  *.7899                 *.*                    LISTEN\n", 7899,
       PortVerdict::Taken},
      {"IPv6 loopback alone counts for nothing",
       "tcp6       0      0  ::1.7899               *.*                    LISTEN\n", 7899,
       PortVerdict::Free},
      {"IPv6 any alone asks the bind test",
       "tcp6       0      0  ::.7899                *.*                    LISTEN\n", 7899,
       PortVerdict::BindTest},
      {"established alone",
       "tcp4       0      0  127.0.0.1.7899         127.0.0.1.50000        ESTABLISHED\n", 7899,
       PortVerdict::Free},
      {"established beside an IPv6 any listener",
       "tcp4       0      0  127.0.0.1.7899         127.0.0.1.50000        ESTABLISHED\n"
       "tcp6       0      0  ::.7899                *.*                    LISTEN\n",
       7899, PortVerdict::Taken},
      {"state in parentheses and CRLF",
       "tcp4       0      0  127.0.0.1.7899         *.*                    (LISTEN)\r\n", 7899,
       PortVerdict::Taken},
      {"unknown state with a wildcard peer",
       "tcp4       0      0  localhost.7899         0.0.0.0.0              BOUND\n", 7899,
       PortVerdict::Taken},
      {"unknown state with a real peer",
       "tcp4       0      0  127.0.0.1.7899         10.0.0.1.443           BOUND\n", 7899,
       PortVerdict::Free},
      {"other protocol and short lines",
       "udp4       0      0  127.0.0.1.7899         *.*\ntcp4 0 0 127.0.0.1.7899\n", 7899,
       PortVerdict::Free},
      {"other host", "tcp4       0      0  192.168.1.5.7899       *.*                    LISTEN\n",
       7899, PortVerdict::Free},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The second call only turns the verdict into text for the failure message.
    EXPECT_EQ(netstat_port_verdict(header + row.lines, row.port), row.verdict)
        << to_text(netstat_port_verdict(header + row.lines, row.port));
  }
}

// A TCP listener of this test on an ephemeral port.
struct Listener {
  // Binds to port 0, so the system picks a free port, then reads the chosen number back with
  // getsockname. A failed socket or bind leaves ok false, which the tests check before they use
  // the port.
  Listener(int family, bool v6only) {
    fd.reset(::socket(family, SOCK_STREAM, 0));
    if (family == AF_INET6) {
      // Set in both cases because the default differs between systems, and before bind, after
      // which it can no longer be changed.
      const int flag = v6only ? 1 : 0;
      ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &flag, sizeof flag);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      socklen_t len = sizeof a;
      ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin6_port);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port = ntohs(a.sin_port);
    }
    // A socket that is only bound does not show as a listener, so the port counts as taken only
    // after this call.
    ok = ok && ::listen(fd.get(), 8) == 0;
  }
  // Closes the socket when the Listener goes out of scope, which frees the port again.
  UniqueFd fd;
  std::uint16_t port = 0;
  bool ok = false;
};

TEST(PortInUse, RealListeners) {
  // As root in a network namespace of the test's own: in the machine's, another program's socket
  // can take the IPv4 side of the IPv6-only listener's port between the two binds.
  if (::geteuid() == 0) {
    ASSERT_EQ(vorla::testsupport::enter_own_network(), "");
  }
  vorla::testsupport::TempDir dir;
  auto own = vorla::testsupport::StandinTools::make(dir / "tools");
  ASSERT_TRUE(own) << own.error();
  const ToolPaths tools = ToolPaths::in_folder(own->path());
  // Kept outside the block below, whose end closes the listener, so that the same port can be
  // asked about once it is free.
  std::uint16_t closed_port = 0;
  {
    Listener v4(AF_INET, false);
    ASSERT_TRUE(v4.ok);
    EXPECT_TRUE(port_in_use(v4.port, tools));
    closed_port = v4.port;
  }
  EXPECT_FALSE(port_in_use(closed_port, tools));

  Listener dual(AF_INET6, false);
  if (dual.ok) {  // hosts without IPv6 skip this
    EXPECT_TRUE(port_in_use(dual.port, tools));
  }
  // The bind test: 127.0.0.1 is free beside an IPv6-only wildcard listener, taken by an IPv4 one.
  Listener v6(AF_INET6, true);
  if (v6.ok) {
    EXPECT_TRUE(loopback_bind_works(v6.port));
  }
  Listener v4(AF_INET, false);
  ASSERT_TRUE(v4.ok);
  EXPECT_FALSE(loopback_bind_works(v4.port));
}

// When the table cannot be read the answer leans to Taken, so a caller does not start on a port
// whose state is unknown.
TEST(PortInUse, NoUsableNetstatMeansTaken) {
  vorla::testsupport::TempDir dir;
  // Only the netstat path is replaced for each row; the other tools keep their built-in paths.
  ToolPaths tools = built_in_tool_paths();
  struct Row {
    const char* name;
    fs::path netstat;
  } rows[] = {
      {"missing program", dir / "absent" / "netstat"},
      {"program that fails", "/bin/false"},
      {"relative path, never looked up", "netstat"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tools.netstat = row.netstat;
    EXPECT_FALSE(run_netstat(row.netstat).has_value());
    // This test opens nothing on port 1, so the answer comes from the failed read and not from a
    // listener.
    EXPECT_TRUE(port_in_use(1, tools));
  }
}

}  // namespace
}  // namespace vorla::desktop
