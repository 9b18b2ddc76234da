// Sockets and pipes over the real system: close-on-exec from creation, a connect that is made,
// refused or runs out of time, a send to a closed peer that fails instead of ending the process,
// and the address and port texts.
#include "base/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vorla::net {
namespace {

using namespace std::chrono_literals;

// Exercises the socket helpers against live loopback and local sockets, so the error codes checked
// come from the system itself. Listener supplies the TCP peer: the connect and send tests read its
// port, and letting one go out of scope is what produces a port that refuses. Sockets go from
// open_socket through connect_within, and in the send test on to send_no_sigpipe. The last two
// tests are tables over the port and address parsers and open no socket.
bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A TCP listener on 127.0.0.1 at a port the system picks.
struct Listener {
  // A failed step leaves fd empty and port 0 instead of throwing, so a test must check fd before
  // it uses port.
  explicit Listener(int backlog = 16) : fd(open_socket(AF_INET, SOCK_STREAM)) {
    SocketAddress a = loopback_v4(0);
    // The order matters: bind to port 0 makes the system choose a port, and getsockname then
    // overwrites a with the address really bound, which is where the chosen port is read from.
    if (!fd || ::bind(fd.get(), a.get(), a.length) != 0 || ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
      fd.reset();
      return;
    }
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

TEST(NetDescriptors, SocketsAndPipesAreCloseOnExecFromTheStart) {
  for (auto [family, type] : {std::pair{AF_INET, SOCK_STREAM},
                              {AF_INET6, SOCK_STREAM},
                              {AF_INET, SOCK_DGRAM},
                              {AF_UNIX, SOCK_STREAM}}) {
    SCOPED_TRACE(std::to_string(family) + "/" + std::to_string(type));
    UniqueFd fd = open_socket(family, type);
    if (!fd && family == AF_INET6 && errno == EAFNOSUPPORT) continue;  // a machine without IPv6
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_TRUE(cloexec(fd.get()));
  }
  auto p = open_pipe();
  ASSERT_TRUE(p);
  EXPECT_TRUE(cloexec(p->read_end.get()));
  EXPECT_TRUE(cloexec(p->write_end.get()));
  // One byte fits in the pipe's buffer, so this write returns although the same thread does the
  // reading afterwards.
  ASSERT_EQ(::write(p->write_end.get(), "x", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(p->read_end.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
}

TEST(ConnectWithin, MadeRefusedOrOutOfTime) {
  Listener open;
  ASSERT_TRUE(open.fd);
  std::uint16_t refusing = 0;
  {
    // The listener closes at the end of this block while its port number lives on in refusing, so
    // a connect there meets a port nobody listens on.
    Listener gone;
    refusing = gone.port;
  }
  struct Row {
    const char* name;
    std::uint16_t port;
    int error;  // 0: connected
  } rows[] = {{"a listener", open.port, 0}, {"a closed port", refusing, ECONNREFUSED}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UniqueFd fd = open_socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(fd);
    const Status<int> r = connect_within(fd.get(), loopback_v4(row.port), 1000ms);
    EXPECT_EQ(r.ok() ? 0 : r.error(), row.error);
    // The socket is still non-blocking after a success as well as after a refusal, so whoever uses
    // it next must expect EAGAIN.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
  }

  // A listener whose queue is full and that never accepts: a further connection gets no answer,
  // as from a host that is down.
  Listener full(0);
  ASSERT_TRUE(full.fd);
  // Keeps the client ends open while the loop runs, so that earlier connections are not torn down
  // before the queue is full.
  std::vector<UniqueFd> queued;
  std::optional<int> last;
  // How many connections fit is up to the system, and a backlog of 0 can still admit one. If the
  // first connects and the second gets no answer, the loop stops at i = 1 with that error in last;
  // eight tries bound the wait.
  for (int i = 0; i < 8; ++i) {
    UniqueFd fd = open_socket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(fd);
    const Status<int> r = connect_within(fd.get(), loopback_v4(full.port), 100ms);
    queued.push_back(std::move(fd));
    if (!r) {
      last = r.error();
      break;
    }
  }
  ASSERT_TRUE(last) << "the listen queue never filled";
  // The error must come from the 100 ms limit given to connect_within, as the system's own connect
  // timeout is far longer.
  EXPECT_EQ(*last, ETIMEDOUT);
}

TEST(SendNoSigpipe, AClosedPeerIsAnErrorNotADeadProcess) {
  // The default action of SIGPIPE ends the process: the test survives only if none is raised.
  struct sigaction before {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &before), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Only our end gets an owner; the other is closed by hand at once, so the send below already
  // finds its peer gone.
  UniqueFd ours(pair[0]);
  ::close(pair[1]);
  // Cleared so that the EPIPE checked below can only have been set by the send.
  errno = 0;
  EXPECT_EQ(send_no_sigpipe(ours.get(), "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);

  Listener l;
  ASSERT_TRUE(l.fd);
  UniqueFd fd = open_socket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(connect_within(fd.get(), loopback_v4(l.port), 1000ms));
  // Nobody accepts on l, yet the system completes the handshake from the listen queue and the five
  // bytes fit in the send buffer, so the full count comes back.
  EXPECT_EQ(send_no_sigpipe(fd.get(), "hello", 5), 5);
  ::sigaction(SIGPIPE, &before, nullptr);
}

TEST(PortNumber, Table) {
  struct Row {
    const char* text;
    // Empty means the text is refused. The value is limited, not the number of digits: "0000080"
    // gives 80, while "65536" is one above what 16 bits hold.
    std::optional<std::uint16_t> port;
  } rows[] = {
      {"0", 0},      {"80", 80},          {"65535", 65535}, {"0000080", 80},
      {"65536", {}}, {"99999999999", {}}, {"", {}},         {"+80", {}},
      {"-1", {}},    {" 80", {}},         {"80 ", {}},      {"8o", {}},
      {"0x50", {}},  {"٣", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(port_number(row.text), row.port);
  }
  // The explicit length keeps the NUL in the view; built from a plain C string it would end at
  // "80" and be accepted.
  EXPECT_EQ(port_number(std::string_view("80\0", 3)), std::nullopt);
}

TEST(SocketAddress, NumericOnly) {
  struct Row {
    const char* name;
    // A std::string, so that the row with a NUL keeps all 12 bytes: 9 of address, the NUL and 2
    // more. A parser that stopped at the NUL would see a good address.
    std::string host;
    bool v4;
    bool v6;
  } rows[] = {
      {"IPv4", "127.0.0.1", true, false},
      {"IPv4 short form", "127.1", false, false},
      {"IPv6", "::1", false, true},
      {"IPv6 with a scope text", "fe80::1%lo", false, false},
      {"name", "localhost", false, false},
      {"empty", "", false, false},
      {"NUL inside", std::string("127.0.0.1\0.5", 12), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ipv4_address(row.host, 80).has_value(), row.v4);
    EXPECT_EQ(ipv6_address(row.host, 80).has_value(), row.v6);
  }
  const auto v4 = ipv4_address("127.0.0.1", 9090);
  ASSERT_TRUE(v4);
  const SocketAddress loop = loopback_v4(9090);
  EXPECT_EQ(v4->family(), AF_INET);
  ASSERT_EQ(v4->length, loop.length);
  // Compares raw bytes, including the padding of sockaddr_in, so both builders must leave the
  // unused bytes alike.
  EXPECT_EQ(std::memcmp(&v4->storage, &loop.storage, loop.length), 0);
  // The scope is passed as a number, 7, since the table above shows that a scope inside the text
  // is refused.
  const auto v6 = ipv6_address("fe80::1", 443, 7);
  ASSERT_TRUE(v6);
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&v6->storage);
  EXPECT_EQ(v6->family(), AF_INET6);
  EXPECT_EQ(ntohs(a6->sin6_port), 443);
  EXPECT_EQ(a6->sin6_scope_id, 7u);
}

}  // namespace
}  // namespace vorla::net
