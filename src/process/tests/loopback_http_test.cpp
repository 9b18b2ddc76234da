// The loopback exchange against a scripted peer on an ephemeral port: the request arrives whole,
// the answer is read to the peer's end, and a peer that goes silent, floods, or is not there at
// all ends the exchange by the caller's limits.
#include "desktop/process/loopback_http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

// One connection on 127.0.0.1: reads the request's head, sends `pieces` with a pause between
// them, then closes, or with `hold` keeps the connection until the client closes it. One owner.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<std::string> pieces, bool hold)
      : pieces_(std::move(pieces)), hold_(hold) {
    listener_ = net::open_socket(AF_INET, SOCK_STREAM);
    net::SocketAddress a = net::loopback_v4(0);
    if (!listener_ || ::bind(listener_.get(), a.get(), a.length) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) {
      listener_.reset();
      return;
    }
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() { request(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // What the client sent; waits for the peer to be done.
  std::string request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  static bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }

  void serve() {
    if (!readable(listener_.get(), 5000)) return;
    UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn) return;
    char buf[4096];
    while (request_.find("\r\n\r\n") == std::string::npos && readable(conn.get(), 5000)) {
      const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      if (net::send_no_sigpipe(conn.get(), pieces_[i].data(), pieces_[i].size()) < 0) return;
    }
    // Held until the client closes (or gives up: a bounded wait, so a broken client ends too).
    while (hold_ && readable(conn.get(), 10000) && ::recv(conn.get(), buf, sizeof buf, 0) > 0) {
    }
  }

  std::vector<std::string> pieces_;
  bool hold_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

constexpr std::string_view kRequest = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(LoopbackExchange, ReadsTheAnswerWithinItsLimits) {
  const std::string big(100000, 'y');
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    bool hold;
    LoopbackLimits limits;
    std::string want;  // a prefix of the answer, when `at_most` is set
    std::size_t at_most = 0;
  } rows[] = {
      {"to the peer's end",
       {"HTTP/1.1 204 X\r\n", "\r\n"},
       false,
       {200ms, 400ms, 2000ms, 65536},
       "HTTP/1.1 204 X\r\n\r\n"},
      {"the first piece is enough", {"AB", "CD"}, true, {200ms, 400ms, 5000ms, 0}, "AB"},
      {"a silent peer: nothing, at the limit", {}, true, {200ms, 400ms, 200ms, 65536}, ""},
      {"more than the cap",
       {big},
       true,
       {200ms, 400ms, 5000ms, 1000},
       std::string(1000, 'y'),
       1000 + 2048},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPeer peer(row.pieces, row.hold);
    ASSERT_NE(peer.port(), 0);
    const auto answer = loopback_exchange(net::loopback_v4(peer.port()), kRequest, row.limits);
    ASSERT_TRUE(answer.has_value());
    if (row.at_most == 0) {
      EXPECT_EQ(*answer, row.want);
    } else {
      EXPECT_TRUE(answer->starts_with(row.want));
      EXPECT_GT(answer->size(), row.want.size());
      EXPECT_LE(answer->size(), row.at_most);
    }
    EXPECT_EQ(peer.request(), kRequest);
  }
}

TEST(LoopbackExchange, NoConnectionIsNoAnswer) {
  std::uint16_t closed = 0;
  {
    ScriptedPeer gone({}, false);
    closed = gone.port();
    // Connected to once, so that the peer's thread ends.
    EXPECT_TRUE(loopback_exchange(net::loopback_v4(closed), kRequest, {200ms, 400ms, 400ms, 0}));
  }
  EXPECT_EQ(loopback_exchange(net::loopback_v4(closed), kRequest, {200ms, 400ms, 400ms, 0}),
            std::nullopt);
}

}  // namespace
}  // namespace vorla::desktop
