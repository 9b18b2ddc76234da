// Traffic through the stand-in's mixed port to a loopback origin: HTTP absolute-form, CONNECT and
// SOCKS5, the counters and the open-connection list, and the controller's delay test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "kernel_process.hpp"

namespace vorla::kernel_standin::testing {
namespace {

using nlohmann::json;

// Must carry the default secret of ConfigParts, because the fixture starts its kernel with the
// defaults.
const std::string kAuth = "Bearer s3cr3t-standin";

// A refused connection gives an empty UniqueFd. The receive timeout of 10 s turns a silent peer
// into a short read, so a broken proxy fails a comparison and does not hang the test run.
UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return UniqueFd();
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// ASSERT_EQ needs a function that returns void and leaves only this helper, so the calling test
// goes on after a failure. MSG_NOSIGNAL keeps a peer that has already closed from killing the test
// process with SIGPIPE.
void send_text(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// The result is shorter than n when the peer closes, an error occurs or the timeout passes, so
// callers compare the content or the size.
std::string recv_exactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Collects until the peer closes, and an error or the receive timeout ends it in the same way.
// Against a peer that keeps the connection open it returns only after 10 s of silence.
std::string recv_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// Reads one byte at a time so that nothing after the blank line is consumed. Bytes that already
// belong to the tunnel stay in the socket for the next read.
std::string recv_head(int fd) {
  std::string out;
  char c = 0;
  while (out.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

// SOCKS5 greeting and CONNECT; answers the reply code (0 granted), or -1 on a broken answer.
int socks5_connect(int fd, const std::string& host, std::uint16_t port, bool domain) {
  // The length is given because the text holds a zero byte, which would otherwise end it early.
  // The bytes are version 5, one offered method, and method 0 for no authentication.
  send_text(fd, std::string("\x05\x01\x00", 3));
  if (recv_exactly(fd, 2) != std::string("\x05\x00", 2)) return -1;
  std::string req("\x05\x01\x00", 3);
  if (domain) {
    req += '\x03';
    // The length of a name travels in one byte, so the host may have at most 255 bytes.
    req += static_cast<char>(host.size());
    req += host;
  } else {
    in_addr a{};
    ::inet_pton(AF_INET, host.c_str(), &a);
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&a), 4);
  }
  // The port goes out high byte first: 8080 is 0x1F90 and is sent as 1F 90.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  send_text(fd, req);
  const std::string head = recv_exactly(fd, 4);
  if (head.size() != 4 || head[0] != 5) return -1;
  // The reply ends with the bound address and a two-byte port. These are read and dropped, 6 bytes
  // for IPv4 or 18 for IPv6, because they would otherwise appear at the start of the tunnelled
  // data.
  const std::size_t addr_len = head[3] == 4 ? 16 : 4;
  recv_exactly(fd, addr_len + 2);
  // The cast keeps codes from 128 up positive, so none of them can be mistaken for the -1 of a
  // broken answer.
  return static_cast<unsigned char>(head[1]);
}

// Asking for the connection to be closed is what lets recv_all see the end of the answer through a
// tunnel.
std::string get_request(const std::string& target, std::uint16_t origin_port) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) +
         "\r\nConnection: close\r\n\r\n";
}

json connections(std::uint16_t port) {
  // Parsing without exceptions turns an empty or broken body into a discarded JSON value.
  return json::parse(controller_call(port, "GET", "/connections", kAuth).body, nullptr, false);
}

// Members are destroyed in reverse order, so the kernel is gone before the origin it talks to and
// the folder it works in.
class KernelTraffic : public ::testing::Test {
 protected:
  void SetUp() override {
    write_empty_tool_state(dir_);
    kernel_ = std::make_unique<KernelProcess>(dir_, config_text(ConfigParts{}, dir_));
    ASSERT_TRUE(kernel_->wait_for("stand-in kernel running")) << kernel_->log();
    // The configuration asks for port 0 twice, so both real ports can be known only after the
    // kernel has logged them.
    mixed_ = kernel_->mixed_port();
    controller_ = kernel_->controller_port();
  }
  KernelDir dir_;
  OriginServer origin_;
  std::unique_ptr<KernelProcess> kernel_;
  std::uint16_t mixed_ = 0;
  std::uint16_t controller_ = 0;
};

TEST_F(KernelTraffic, HttpAbsoluteFormRoundTripIsCounted) {
  auto fd = connect_loopback(mixed_);
  ASSERT_TRUE(fd);
  const auto port = std::to_string(origin_.port());
  send_text(fd.get(), "GET http://127.0.0.1:" + port + "/hello HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                          "\r\nProxy-Connection: keep-alive\r\n\r\n");
  const std::string answer = recv_all(fd.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  // The body must follow the blank line directly, which also rules out a chunked body, as that
  // would put a size line in between.
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello from the origin")) << answer;
  fd.reset();
  const auto c = connections(controller_);
  EXPECT_GT(c["uploadTotal"].get<std::uint64_t>(), 0u);
  // The download total has to equal the whole answer, head included, while the upload total is
  // only required to be above zero.
  EXPECT_EQ(c["downloadTotal"].get<std::uint64_t>(), answer.size());
}

// libcurl treats a return value other than size * n as a write error and aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The way the client's exit probe uses the port: an ordinary HTTP client given the proxy.
TEST_F(KernelTraffic, HttpClientReachesTheOriginThroughEveryProxyForm) {
  struct Row {
    const char* name;
    std::string proxy;
    bool tunnel;
    std::string host;
  };
  const std::string port = std::to_string(mixed_);
  // With socks5 libcurl sends an address, with socks5h it leaves the name to the proxy. The last
  // row therefore reaches the kernel as "localhost" and falls under its DOMAIN rule, while the
  // others arrive as an address and fall through to MATCH.
  const Row rows[] = {{"HTTP proxy, absolute form", "http://127.0.0.1:" + port, false, "127.0.0.1"},
                      {"HTTP proxy, CONNECT", "http://127.0.0.1:" + port, true, "127.0.0.1"},
                      {"SOCKS5 with an address", "socks5://127.0.0.1:" + port, false, "127.0.0.1"},
                      {"SOCKS5 with a name", "socks5h://127.0.0.1:" + port, false, "localhost"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(curl);
    std::string body;
    const std::string url = "http://" + row.host + ":" + std::to_string(origin_.port()) + "/hello";
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, row.proxy.c_str());
    // For a plain http URL libcurl sends the absolute form to an HTTP proxy unless this option
    // makes it open a CONNECT tunnel first.
    curl_easy_setopt(curl.get(), CURLOPT_HTTPPROXYTUNNEL, row.tunnel ? 1L : 0L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "Vorlanix");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 4L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    ASSERT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello from the origin");
  }
  // The body has 21 characters, so four answers carry 84 bytes of body alone. The heads come on
  // top, hence strictly more.
  EXPECT_GT(connections(controller_)["downloadTotal"].get<std::uint64_t>(), 4 * 21u);
}

// Adds up what passes inside two tunnels and compares it with the kernel's totals. The CONNECT
// head, its 200 answer and the SOCKS5 handshake are left out of both sums, so counting them would
// make the kernel fail.
TEST_F(KernelTraffic, ConnectAndSocks5TunnelsCountEveryByteBothWays) {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  const std::string request = get_request("/big", origin_.port());
  {
    auto fd = connect_loopback(mixed_);
    const auto target = "127.0.0.1:" + std::to_string(origin_.port());
    send_text(fd.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(recv_head(fd.get()), "HTTP/1.1 200 Connection established\r\n\r\n");
    send_text(fd.get(), request);
    const std::string answer = recv_all(fd.get());
    EXPECT_TRUE(answer.ends_with(std::string(100000, 'b')));
    up += request.size();
    down += answer.size();
  }
  {
    auto fd = connect_loopback(mixed_);
    ASSERT_EQ(socks5_connect(fd.get(), "127.0.0.1", origin_.port(), false), 0);
    send_text(fd.get(), request);
    const std::string answer = recv_all(fd.get());
    EXPECT_TRUE(answer.ends_with(std::string(100000, 'b')));
    up += request.size();
    down += answer.size();
  }
  // The relay counts a byte after passing it on; give it a moment to finish the last write.
  json c;
  (void)testsupport::eventually(
      [&] {
        // Both conditions are polled together. The outcome is dropped on purpose, because the
        // expectations below show the actual values if the limit passes.
        c = connections(controller_);
        return c["connections"].empty() && c["downloadTotal"] == down;
      },
      10s, 10ms);
  EXPECT_EQ(c["uploadTotal"], up);
  EXPECT_EQ(c["downloadTotal"], down);
  EXPECT_EQ(c["connections"], json::array());
}

// The sockets stay open until the end of the test, as the controller lists open connections. The
// address matches no domain rule and goes to the selected node, while the name "localhost" hits
// its DOMAIN rule and goes out directly.
TEST_F(KernelTraffic, OpenConnectionsAreListedWithTheirChains) {
  auto proxied = connect_loopback(mixed_);
  ASSERT_EQ(socks5_connect(proxied.get(), "127.0.0.1", origin_.port(), false), 0);
  auto direct = connect_loopback(mixed_);
  ASSERT_EQ(socks5_connect(direct.get(), "localhost", origin_.port(), true), 0);

  const auto c = connections(controller_);
  ASSERT_EQ(c["connections"].size(), 2u) << c.dump();
  json by_rule = json::object();
  // Keyed by rule, so the order in which the controller lists the two connections does not matter.
  for (const auto& conn : c["connections"]) by_rule[conn["rule"].get<std::string>()] = conn;
  const auto& match = by_rule["Match"];
  EXPECT_EQ(match["chains"], json::array({"node-a", "节点选择"}));
  EXPECT_EQ(match["metadata"]["type"], "Socks5");
  EXPECT_EQ(match["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(match["metadata"]["destinationPort"], std::to_string(origin_.port()));
  const auto& domain = by_rule["Domain"];
  EXPECT_EQ(domain["chains"], json::array({"DIRECT"}));
  EXPECT_EQ(domain["rulePayload"], "localhost");
  EXPECT_EQ(domain["metadata"]["host"], "localhost");

  // Another selection, and then global mode, change the chain of new connections only.
  ASSERT_EQ(controller_call(controller_, "PUT", "/proxies/" + percent_encode("节点选择"), kAuth,
                            R"({"name":"node-b"})").status, 204);
  auto after_select = connect_loopback(mixed_);
  ASSERT_EQ(socks5_connect(after_select.get(), "127.0.0.1", origin_.port(), false), 0);
  ASSERT_EQ(controller_call(controller_, "PATCH", "/configs", kAuth, R"({"mode":"global"})").status, 204);
  auto global = connect_loopback(mixed_);
  // The name "localhost" would go to DIRECT in rule mode, so a chain that ends in GLOBAL shows
  // that the rules were bypassed.
  ASSERT_EQ(socks5_connect(global.get(), "localhost", origin_.port(), true), 0);

  std::vector<json> chains;
  const auto listed = connections(controller_);
  for (const auto& conn : listed["connections"]) chains.push_back(conn["chains"]);
  SCOPED_TRACE(listed.dump());
  // The node-a chain belongs to the first connection, opened before the selection changed, and it
  // must still be reported that way.
  EXPECT_NE(std::find(chains.begin(), chains.end(), json::array({"node-a", "节点选择"})), chains.end());
  EXPECT_NE(std::find(chains.begin(), chains.end(), json::array({"node-b", "节点选择"})), chains.end());
  EXPECT_NE(std::find(chains.begin(), chains.end(), json::array({"node-b", "节点选择", "GLOBAL"})),
            chains.end());
}

TEST_F(KernelTraffic, RefusedAndFailedDestinations) {
  {
    auto fd = connect_loopback(mixed_);
    EXPECT_EQ(socks5_connect(fd.get(), "www.blocked.test", 80, true), 2);
  }
  {
    auto fd = connect_loopback(mixed_);
    send_text(fd.get(), "GET http://www.blocked.test/ HTTP/1.1\r\nHost: www.blocked.test\r\n\r\n");
    EXPECT_TRUE(recv_all(fd.get()).starts_with("HTTP/1.1 403"));
  }
  const auto closed = free_port();
  {
    auto fd = connect_loopback(mixed_);
    EXPECT_EQ(socks5_connect(fd.get(), "127.0.0.1", closed, false), 5);
  }
  {
    auto fd = connect_loopback(mixed_);
    send_text(fd.get(), "CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(recv_all(fd.get()).starts_with("HTTP/1.1 502"));
  }
  {
    // An origin-form request is not a proxy request.
    auto fd = connect_loopback(mixed_);
    send_text(fd.get(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(recv_all(fd.get()).starts_with("HTTP/1.1 400"));
  }
  const auto c = connections(controller_);
  // Five refused or failed requests must leave the upload total at zero.
  EXPECT_EQ(c["uploadTotal"], 0);
  EXPECT_EQ(c["connections"], json::array());
}

TEST_F(KernelTraffic, DelayTestMeasuresARealRequest) {
  const auto origin = "http://127.0.0.1:" + std::to_string(origin_.port());
  const auto closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/generate_204";
  auto delay_path = [](const std::string& name, const std::string& url, const std::string& timeout) {
    return "/proxies/" + percent_encode(name) + "/delay?url=" + percent_encode(url) +
           "&timeout=" + timeout + "&expected=204";
  };
  const auto ok = controller_call(controller_, "GET", delay_path("node-a", origin + "/generate_204", "5000"), kAuth);
  ASSERT_EQ(ok.status, 200) << ok.body;
  const auto body = json::parse(ok.body);
  ASSERT_TRUE(body["delay"].is_number_integer());
  // A loopback request can take less than a millisecond, yet the reported delay must not be 0.
  EXPECT_GE(body["delay"].get<int>(), 1);

  struct Row {
    const char* name;
    std::string path;
    int status;
    std::string body;
  };
  // An empty body means that the text is not compared, since a measured delay varies. "/hello"
  // answers 200 where 204 is expected, and "/slow" sleeps 2 s against a timeout of 300 ms, which
  // gives 504 and not 503.
  const Row rows[] = {
      {"group by its Chinese name", delay_path("节点选择", origin + "/generate_204", "5000"), 200, ""},
      {"other status than expected", delay_path("node-a", origin + "/hello", "5000"), 503,
       R"({"message":"An error occurred in the delay test"})"},
      {"nothing listens", delay_path("node-a", closed, "5000"), 503,
       R"({"message":"An error occurred in the delay test"})"},
      {"slower than the timeout", delay_path("node-b", origin + "/slow", "300"), 504, R"({"message":"Timeout"})"},
      {"unknown node", delay_path("node-z", origin + "/generate_204", "5000"), 404,
       R"({"message":"Resource not found"})"},
      {"no timeout", "/proxies/node-a/delay?url=" + percent_encode(origin), 400, R"({"message":"Body invalid"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto a = controller_call(controller_, "GET", row.path, kAuth);
    EXPECT_EQ(a.status, row.status) << a.body;
    if (!row.body.empty()) {
      EXPECT_EQ(a.body, row.body);
    }
  }
  // The same path gave 200 with the key, so the 401 can come only from the absent header.
  EXPECT_EQ(controller_call(controller_, "GET", delay_path("node-a", origin + "/generate_204", "5000"),
                            std::nullopt).status, 401);
}

}  // namespace
}  // namespace vorla::kernel_standin::testing
