// The upstream proxy choice over real sockets: a listening loopback port is taken, a closed one, a
// full listen queue (no answer within the probe's time) and unusable readings are not; and the
// system proxy as the stand-in networksetup of a private tools folder reports it.
#include "desktop/prefetch/api_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "private_tools.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on a loopback address and a port the system picks.
struct Listener {
  explicit Listener(int family = AF_INET, int backlog = 16) {
    fd = UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
        ::listen(fd.get(), backlog) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      fd.reset();
      return;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  }
  UniqueFd fd;
  std::uint16_t port = 0;
};

// A port that refuses connections: bound once, then closed.
std::uint16_t closed_port() {
  Listener l;
  return l.port;
}

// Connects to 127.0.0.1:port without blocking; true when it completed within `wait`.
bool connect_completes(std::uint16_t port, std::vector<UniqueFd>& keep,
                       std::chrono::milliseconds wait) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  bool done = rc == 0;
  if (!done) {
    pollfd p{fd.get(), POLLOUT, 0};
    done = ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  keep.push_back(std::move(fd));
  return done;
}

TEST(ProxyUrl, BracketsOnlyAroundIpv6Hosts) {
  struct Row {
    const char* host;
    std::uint16_t port;
    const char* url;
  } rows[] = {
      {"127.0.0.1", 7899, "http://127.0.0.1:7899"},
      {"  proxy.lan \t", 8080, "http://proxy.lan:8080"},
      {"::1", 7899, "http://[::1]:7899"},
      {"[::1]", 7899, "http://[::1]:7899"},
      {" [fe80::1] ", 1080, "http://[fe80::1]:1080"},
      {"[10.0.0.2]", 3128, "http://10.0.0.2:3128"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(proxy_url(row.host, row.port), row.url);
  }
}

TEST(PickApiProxy, TakesOnlyAProxyThatAnswers) {
  Listener v4;
  ASSERT_TRUE(v4.fd);
  const std::uint16_t refused = closed_port();
  struct Row {
    const char* name;
    std::string host;
    std::uint16_t port;
    std::optional<std::string> proxy;
  } rows[] = {
      {"listening", "127.0.0.1", v4.port, "http://127.0.0.1:" + std::to_string(v4.port)},
      {"localhost in capitals, with spaces", " LocalHost ", v4.port,
       "http://LocalHost:" + std::to_string(v4.port)},
      {"refused", "127.0.0.1", refused, std::nullopt},
      {"port 0", "127.0.0.1", 0, std::nullopt},
      {"blank host", " \t", v4.port, std::nullopt},
      {"a name that does not resolve", "no-such-host.invalid", v4.port, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pick_api_proxy_for(row.host, row.port), row.proxy);
  }

  Listener v6(AF_INET6);
  if (v6.fd) {  // only where the machine has IPv6 loopback
    EXPECT_EQ(pick_api_proxy_for("[::1]", v6.port), "http://[::1]:" + std::to_string(v6.port));
  }
}

TEST(PickApiProxy, NoAnswerWithinTheProbeTimeIsDirect) {
  // A listener whose queue is full and that never accepts: further connection attempts get no
  // answer at all, as from a proxy host that is down.
  Listener full(AF_INET, 0);
  ASSERT_TRUE(full.fd);
  std::vector<UniqueFd> queued;
  bool filled = false;
  for (int i = 0; i < 8 && !filled; ++i) filled = !connect_completes(full.port, queued, 100ms);
  ASSERT_TRUE(filled) << "the listen queue never filled";
  EXPECT_EQ(pick_api_proxy_for("127.0.0.1", full.port), std::nullopt);
}

// pick_api_proxy reads the system proxy through networksetup: here the stand-in of a private
// tools folder, whose simulated Mac the test sets up.
TEST(PickSystemProxy, UsesTheMacsProxyWhenItAnswers) {
  testing::PrivateTools tools;
  EXPECT_EQ(pick_api_proxy(), std::nullopt);  // the default Mac has no proxy on
  Listener proxy;
  ASSERT_TRUE(proxy.fd);
  tools.set_web_proxy(true, "127.0.0.1", proxy.port);
  EXPECT_EQ(pick_api_proxy(), "http://127.0.0.1:" + std::to_string(proxy.port));
  tools.set_web_proxy(true, "127.0.0.1", closed_port());
  EXPECT_EQ(pick_api_proxy(), std::nullopt);
  tools.set_web_proxy(false, "127.0.0.1", proxy.port);
  EXPECT_EQ(pick_api_proxy(), std::nullopt);
}

}  // namespace
}  // namespace vorla::desktop
