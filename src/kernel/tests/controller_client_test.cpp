// The controller client against local servers: the secret, the status rule, the time limit, and
// that no proxy of the environment is ever used.
#include "desktop/kernel/controller_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/unique_fd.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

// Sends controller_get requests to two kinds of loopback server: one that answers over HTTP after
// checking the bearer secret, and one raw listening socket that stays silent unless a test writes
// to it. Both take a free port in their constructor and give out the address, so a test builds the
// server first and then passes that address to the client. Results are read as either the body or
// an error text such as "HTTP 401". kSecret is what the HTTP server compares with, so a request
// carrying another value gets a 401.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

// A controller: "/version" and "/empty" behind the secret.
class FakeController {
 public:
  FakeController() {
    // The pattern matches whatever path is asked for, and the count goes up before the secret is
    // looked at, so refused requests are counted too.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (req.get_header_value("Authorization") != std::string("Bearer ") + kSecret) {
        res.status = 401;
        res.set_content(R"({"message":"Unauthorized"})", "application/json");
        return;
      }
      if (req.path == "/empty") {
        res.status = 200;
        return;
      }
      res.set_content(R"({"version":"v1.19.33"})", "application/json");
    });
    // The port is bound before the thread exists, so port_ is final when address() is called. The
    // wait below keeps a short test from reaching stop() before the accept loop runs.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~FakeController() {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  // Atomic because the server's threads count while the test's thread reads.
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

// A listening socket on an ephemeral loopback port that accepts nothing by itself: connections
// complete in its backlog and are never answered.
struct SilentListener {
  SilentListener() {
    fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // In and out for getsockname: the size of the buffer going in, the size of the address coming
    // back. The port in `a` is still 0 at bind, which lets the system pick one.
    socklen_t len = sizeof a;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd.get(), 16);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // Closes the socket when the struct goes out of scope, after which the port refuses connections.
  UniqueFd fd;
  std::uint16_t port = 0;
};

ControllerClient client(std::chrono::nanoseconds limit = 2s) {
  auto c = controller_client(limit);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

TEST(ControllerGet, SecretStatusAndBody) {
  FakeController controller;
  const ControllerClient c = client();
  struct Row {
    const char* name;
    std::string secret;
    std::string path;
    bool ok;
    std::string text;
  } rows[] = {
      {"answer body", kSecret, "/version", true, R"({"version":"v1.19.33"})"},
      {"200 with an empty body", kSecret, "/empty", true, ""},
      {"wrong secret", "00000000000000000000000000000000", "/version", false, "HTTP 401"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<std::string, std::string> r =
        controller_get(c, controller.address(), row.secret, row.path);
    // Fatal on a mismatch, because the next line reads the value or the error according to row.ok
    // and only one of them exists.
    ASSERT_EQ(r.ok(), row.ok);
    EXPECT_EQ(row.ok ? r.value() : r.error(), row.text);
  }
}

TEST(ControllerGet, ErrorStatusEndsWithoutItsBody) {
  // Headers of a 401 whose announced body never arrives: the answer is the status, long before
  // the time limit would end a wait for the body.
  SilentListener listener;
  // Declared after the listener, so it is destroyed first: its destructor requests the stop and
  // joins while the listening socket is still open. Until then the loop holds the connection open,
  // so the client never sees an end of stream.
  std::jthread peer([&listener](std::stop_token stop) {
    UniqueFd conn(::accept(listener.fd.get(), nullptr, nullptr));
    char buf[4096];
    (void)::recv(conn.get(), buf, sizeof buf, 0);
    // Announces 100000 bytes but sends only the 7 of "partial".
    const std::string head =
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n"
        "partial";
    (void)::send(conn.get(), head.data(), head.size(), 0);
    while (!stop.stop_requested()) std::this_thread::sleep_for(10ms);
  });
  const auto r = controller_get(client(30s), listener.address(), kSecret, "/version");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "HTTP 401");
}

TEST(ControllerGet, TransportFailuresGiveTheClientsText) {
  std::string closed_address;
  {
    // The inner scope closes the listener and leaves its address behind, a port where nothing
    // listens any more.
    SilentListener gone;
    closed_address = gone.address();
  }
  const auto refused = controller_get(client(), closed_address, kSecret, "/version");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();

  SilentListener silent;
  // The connection itself completes in the backlog, so it is the wait for an answer that uses up
  // the 300 ms.
  const auto timed_out = controller_get(client(300ms), silent.address(), kSecret, "/version");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_NE(timed_out.error().find("Timeout"), std::string::npos) << timed_out.error();
}

TEST(ControllerGet, NeverUsesTheEnvironmentsProxy) {
  FakeController controller;
  SilentListener proxy;
  // A request sent through this proxy would get no answer and fail at the client's limit, so
  // success already speaks for a direct connection.
  const std::string proxy_url = "http://" + proxy.address();
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::setenv(name, proxy_url.c_str(), 1);
  }
  ::setenv("no_proxy", "", 1);
  const auto r = controller_get(client(), controller.address(), kSecret, "/version");
  // Cleared before the first assertion: the environment belongs to the whole process, and a fatal
  // assertion would leave the test early.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"}) {
    ::unsetenv(name);
  }
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(controller.requests(), 1);
  // Nothing ever connected to the proxy: its backlog is empty.
  ::fcntl(proxy.fd.get(), F_SETFL, O_NONBLOCK);
  // With O_NONBLOCK set, an empty backlog gives -1 at once; a blocking accept would hang here.
  EXPECT_LT(::accept(proxy.fd.get(), nullptr, nullptr), 0);
}

TEST(ControllerClient, LimitAndUrlForms) {
  // Limits are rounded up to whole milliseconds: 1 ns becomes 1 ms rather than 0, and 1500 us
  // becomes 2 ms.
  EXPECT_EQ(client(1ns).http().limits().total_timeout, 1ms);
  EXPECT_EQ(client(200ms).http().limits().total_timeout, 200ms);
  EXPECT_EQ(client(1500us).http().limits().total_timeout, 2ms);
  EXPECT_EQ(client().http().explicit_proxy(), std::optional<std::string>(""));
  EXPECT_EQ(controller_url("127.0.0.1:9090", "/configs"), "http://127.0.0.1:9090/configs");
  EXPECT_EQ(controller_authorization("ab"), "Bearer ab");
}

}  // namespace
}  // namespace vorla::desktop
