// The stand-in kernel run as a process: its log lines, its controller, its /configs changes,
// its test behaviours and its refusals of configurations it cannot use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "kernel_process.hpp"
#include "standin/macos_state.hpp"

namespace vorla::kernel_standin::testing {
namespace {

using nlohmann::json;

// Must carry the default secret of ConfigParts; tests that write their own configuration text use
// another key.
const std::string kAuth = "Bearer s3cr3t-standin";
const std::string kMixedLine = "Mixed(http+socks) proxy listening at: 127.0.0.1:";
const std::string kControllerLine = "RESTful API listening at: 127.0.0.1:";
const std::string kTunLine = "[TUN] Tun adapter listening at:";
const std::string kRunningLine = "stand-in kernel running";

// Index of the first line holding the text, or -1.
int line_index(const std::vector<std::string>& lines, const std::string& text) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  // As -1 is below every real index, a check such as "controller after mixed" also fails when the
  // controller line is absent.
  return -1;
}

std::vector<std::pair<std::string, std::string>> expected_tun_routes() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* d : {"1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6", "8.0.0.0/5", "16.0.0.0/4",
                        "32.0.0.0/3", "64.0.0.0/2", "128.0.0.0/1"}) {
    // The interface is the device name that config_text writes into the tun block.
    out.emplace_back(d, "utun198");
  }
  return out;
}

json get_json(std::uint16_t port, const std::string& path) {
  const auto a = controller_call(port, "GET", path, kAuth);
  // An ASSERT cannot be used in a function that returns a value, so after a wrong status the body
  // is still parsed; one that is not JSON gives a discarded value.
  EXPECT_EQ(a.status, 200) << path;
  return json::parse(a.body, nullptr, false);
}

// A socket connected to the loopback port with a receive timeout; -1 when the connect fails.
int connect_loopback(std::uint16_t port) {
  // The caller owns the returned descriptor and has to close it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Status of "GET /hello" on the loopback origin, asked through the mixed port as an HTTP proxy;
// 0 when no status line came back.
int proxied_get_status(std::uint16_t mixed_port, std::uint16_t origin_port) {
  const int fd = connect_loopback(mixed_port);
  std::string got;
  if (fd >= 0) {
    const std::string origin = "127.0.0.1:" + std::to_string(origin_port);
    const std::string req = "GET http://" + origin + "/hello HTTP/1.1\r\nHost: " + origin +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[256];
      // One read may bring only part of the status line, so reading goes on until the first line
      // end. The rest of the answer is not needed.
      while (got.find("\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
  }
  // "HTTP/1.1 " takes 9 characters and the code the next 3, so "HTTP/1.1 200" with its 12
  // characters is the shortest text that can be evaluated.
  if (!got.starts_with("HTTP/1.1 ") || got.size() < 12) return 0;
  return std::stoi(got.substr(9, 3));
}

class KernelStandin : public ::testing::Test {
 protected:
  void SetUp() override { write_empty_tool_state(dir_); }
  // Returns once the running line is in the log, so tests can read ports and routes straight away.
  // A kernel that does not get there is recorded as a failure but still returned. It is held by
  // pointer because KernelProcess can be neither copied nor moved.
  std::unique_ptr<KernelProcess> start(const ConfigParts& parts) {
    auto k = std::make_unique<KernelProcess>(dir_, config_text(parts, dir_));
    EXPECT_TRUE(k->wait_for(kRunningLine)) << k->log();
    return k;
  }
  KernelDir dir_;
};

// Help ends with status 0 and a wrong command line with 2, which keeps the latter apart from the
// status 1 of a refused configuration. In each case the output must make clear that this is not
// the real kernel.
TEST(KernelStandinCommandLine, HelpAndBadArgumentsSayItIsAStandIn) {
  KernelDir dir;
  const auto help = run_to_end(dir, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("STAND-IN for the proxy kernel, not the real kernel"), std::string::npos);
  EXPECT_NE(help.out.find("Usage: vorla-kernel-standin -d DIR -f CONFIG"), std::string::npos);

  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  // The last row names a flag that is known but has nothing after it.
  const Row rows[] = {{"no arguments", {}}, {"unknown flag", {"-x"}}, {"flag without value", {"-f"}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = run_to_end(dir, row.args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.out.find("stand-in"), std::string::npos) << r.out;
  }
}

TEST_F(KernelStandin, RuleModeLogsStandInThenMixedPortThenControllerAndNoTun) {
  auto k = start(ConfigParts{});
  const auto lines = k->log_lines();
  ASSERT_FALSE(lines.empty());
  // The notice must be on the very first line, so a reader of the log knows from the start which
  // program wrote it.
  EXPECT_NE(lines[0].find("level=warning msg=\"vorla-kernel-standin: this is a stand-in for the proxy kernel, not the real kernel (answers as v1.19.33)\""),
            std::string::npos)
      << lines[0];
  const int mixed = line_index(lines, kMixedLine);
  const int controller = line_index(lines, kControllerLine);
  // Index 0 belongs to the notice checked above, so the mixed port line can be at 1 at the
  // earliest.
  ASSERT_GE(mixed, 1);
  EXPECT_GT(controller, mixed);
  EXPECT_EQ(line_index(lines, kTunLine), -1);
  EXPECT_NE(k->mixed_port(), 0);
  // SetUp left the table empty, so a single row here would mean that routes were set without tun.
  EXPECT_TRUE(read_routes(dir_).empty());
}

// Follows tun through a whole run: the order of the log lines, the routes while it is up, and
// their removal after SIGTERM.
TEST_F(KernelStandin, TunModeLogsTunLineBetweenMixedPortAndControllerAndAddsRoutes) {
  ConfigParts parts;
  parts.tun = true;
  auto k = start(parts);
  const auto lines = k->log_lines();
  const int mixed = line_index(lines, kMixedLine);
  const int tun = line_index(lines, kTunLine);
  const int controller = line_index(lines, kControllerLine);
  ASSERT_GE(mixed, 0);
  EXPECT_GT(tun, mixed);
  EXPECT_GT(controller, tun);
  EXPECT_NE(lines[static_cast<std::size_t>(tun)].find("[TUN] Tun adapter listening at: utun198"),
            std::string::npos);
  // The routes are read without polling, so they must be in place before the running line is
  // logged.
  EXPECT_EQ(read_routes(dir_), expected_tun_routes());
  EXPECT_EQ(get_json(k->controller_port(), "/configs")["tun"]["enable"], true);

  // A stop by signal takes the routes away again.
  k->send_signal(SIGTERM);
  // Waiting for the end comes first, because the routes are taken away during the stop; reading
  // them earlier would race with the clean-up.
  EXPECT_EQ(k->wait_exit(5s), 0);
  EXPECT_TRUE(read_routes(dir_).empty());
  EXPECT_NE(k->log().find("[TUN] Tun adapter utun198 closed"), std::string::npos);
}

TEST_F(KernelStandin, ControllerRequiresTheSecret) {
  auto k = start(ConfigParts{});
  const auto port = k->controller_port();
  struct Row {
    const char* name;
    std::optional<std::string> auth;
    int status;
  };
  // The suffix row fails if the kernel compares only the beginning of the header, and the row
  // without "Bearer" fails if it looks for the secret alone.
  const Row rows[] = {{"no header", std::nullopt, 401},
                      {"wrong secret", "Bearer wrong", 401},
                      {"secret without Bearer", "s3cr3t-standin", 401},
                      {"secret with a suffix", kAuth + "x", 401},
                      {"right secret", kAuth, 200}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each path is tried with each header, so a handler that left out the key check would show up
    // by name in the trace.
    for (const char* path : {"/version", "/configs", "/connections", "/proxies"}) {
      SCOPED_TRACE(path);
      const auto a = controller_call(port, "GET", path, row.auth);
      EXPECT_EQ(a.status, row.status);
      if (row.status == 401) {
        EXPECT_EQ(a.body, R"({"message":"Unauthorized"})");
      }
    }
  }
  EXPECT_EQ(controller_call(port, "GET", "/version", kAuth).body, R"({"version":"v1.19.33"})");
  const auto configs = get_json(port, "/configs");
  EXPECT_EQ(configs["sniffing"], true);
  EXPECT_EQ(configs["mode"], "rule");
  // The configuration says 0, but the controller has to report the port that was really bound, the
  // same one as in the log.
  EXPECT_EQ(configs["mixed-port"], k->mixed_port());
  EXPECT_EQ(configs["tun"]["enable"], false);
  const auto conns = get_json(port, "/connections");
  EXPECT_EQ(conns["uploadTotal"], 0);
  EXPECT_EQ(conns["downloadTotal"], 0);
  EXPECT_EQ(conns["connections"], json::array());
  EXPECT_GT(conns["memory"].get<std::uint64_t>(), 0u);
}

// Group names reach the controller percent-encoded in the path, while in the JSON answers they
// appear as plain UTF-8.
TEST_F(KernelStandin, SelectsNodesInGroupsByPercentEncodedName) {
  auto k = start(ConfigParts{});
  const auto port = k->controller_port();
  const std::string group = "/proxies/" + percent_encode("节点选择");
  auto g = get_json(port, group);
  EXPECT_EQ(g["type"], "Selector");
  // Nothing has been selected yet, so the group stands at its first member.
  EXPECT_EQ(g["now"], "node-a");
  EXPECT_EQ(g["all"], json::array({"node-a", "node-b", "DIRECT"}));

  EXPECT_EQ(controller_call(port, "PUT", group, kAuth, R"({"name":"node-b"})").status, 204);
  EXPECT_EQ(get_json(port, group)["now"], "node-b");
  EXPECT_EQ(controller_call(port, "PUT", "/proxies/GLOBAL", kAuth, R"({"name":"node-a"})").status, 204);
  EXPECT_EQ(get_json(port, "/proxies/GLOBAL")["now"], "node-a");
  // Selecting in GLOBAL must leave the choice made in the other group alone; each keeps its own.
  EXPECT_EQ(get_json(port, "/proxies")["proxies"][std::string("节点选择")]["now"], "node-b");

  struct Row {
    const char* name;
    std::string path;
    std::string body;
    int status;
  };
  // An unknown group gives 404, while a name that is not a member and an unusable body both give
  // 400.
  const Row rows[] = {{"member of no such group", group, R"({"name":"node-c"})", 400},
                      {"unknown group", "/proxies/" + percent_encode("香港"), R"({"name":"node-a"})", 404},
                      {"body without name", group, R"({"node":"node-a"})", 400},
                      {"body not JSON", group, "node-a", 400}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(controller_call(port, "PUT", row.path, kAuth, row.body).status, row.status);
  }
  // None of the refused requests may have moved the selection.
  EXPECT_EQ(get_json(port, group)["now"], "node-b");
  EXPECT_EQ(controller_call(port, "GET", "/proxies/" + percent_encode("香港"), kAuth).status, 404);
}

TEST_F(KernelStandin, ModeChangesThroughConfigs) {
  auto k = start(ConfigParts{});
  const auto port = k->controller_port();
  EXPECT_EQ(controller_call(port, "PATCH", "/configs", kAuth, R"({"mode":"global"})").status, 204);
  EXPECT_EQ(get_json(port, "/configs")["mode"], "global");
  // Capital letters are accepted in the request, and the mode is then reported in lower case.
  EXPECT_EQ(controller_call(port, "PATCH", "/configs", kAuth, R"({"mode":"Rule"})").status, 204);
  EXPECT_EQ(get_json(port, "/configs")["mode"], "rule");

  struct Row {
    const char* name;
    const char* body;
  };
  // These bodies fail at different depths: the mode's value, its type, the type of tun, the type
  // of enable inside it, and the JSON itself. "tun" is refused because it is not a mode but a
  // separate block.
  const Row bad[] = {{"unknown mode", R"({"mode":"tun"})"},
                     {"mode not a text", R"({"mode":1})"},
                     {"tun not an object", R"({"tun":false})"},
                     {"enable not a boolean", R"({"tun":{"enable":"no"}})"},
                     {"not JSON", "mode=global"}};
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(controller_call(port, "PATCH", "/configs", kAuth, row.body).status, 400);
  }
  EXPECT_EQ(get_json(port, "/configs")["mode"], "rule");
  // The body is a valid change here, so only the absent header can be the reason for the refusal;
  // the mode is read again to show that nothing was applied before the check.
  EXPECT_EQ(controller_call(port, "PATCH", "/configs", std::nullopt, R"({"mode":"global"})").status, 401);
  EXPECT_EQ(get_json(port, "/configs")["mode"], "rule");
}

// Switches tun off and on again in a running kernel and follows the effect in three places: the
// reported configuration, the routes and the log.
TEST_F(KernelStandin, TunTurnsOffAndOnThroughConfigs) {
  ConfigParts parts;
  parts.tun = true;
  auto k = start(parts);
  const auto port = k->controller_port();
  ASSERT_EQ(read_routes(dir_), expected_tun_routes());

  // The take-down's request, written by hand over a plain connection as the client does it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string body = R"({"tun":{"enable":false}})";
  // Content-Length has to match the body exactly, here 24 bytes, or the kernel would wait for more
  // or cut the JSON short. "Connection: close" is what ends the receive loop below.
  const std::string request = "PATCH /configs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: " + kAuth +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
  EXPECT_EQ(get_json(port, "/configs")["tun"]["enable"], false);
  // The request named only tun, so the mode must come through unchanged.
  EXPECT_EQ(get_json(port, "/configs")["mode"], "rule");
  // Read without polling, so the routes have to be gone by the time the kernel has answered.
  EXPECT_TRUE(read_routes(dir_).empty());
  EXPECT_TRUE(k->wait_for("[TUN] Tun adapter utun198 closed"));

  EXPECT_EQ(controller_call(port, "PATCH", "/configs", kAuth, R"({"tun":{"enable":true}})").status, 204);
  EXPECT_EQ(get_json(port, "/configs")["tun"]["enable"], true);
  EXPECT_EQ(read_routes(dir_), expected_tun_routes());
  const auto lines = k->log_lines();
  // One line comes from the start and one from switching tun on again; the request that switched
  // it off must not add another.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find(kTunLine) != std::string::npos; }),
            2);
}

TEST_F(KernelStandin, RoutesOfOthersStayWhenTunGoesDown) {
  auto mac = macos_standin::default_mac();
  // This route has the same destination as the first one the kernel adds, but another interface. A
  // clean-up that went by destination alone would remove it too.
  mac.routes.push_back(macos_standin::Route{"1.0.0.0/8", "10.0.0.1", "UGSc", "utun5", ""});
  // Replaces the empty state from SetUp, so the default routes are present as well.
  ASSERT_TRUE(macos_standin::StateFile(dir_.tools()).write(mac));
  const auto before = read_routes(dir_);
  ConfigParts parts;
  parts.tun = true;
  auto k = start(parts);
  auto with_tun = before;
  const auto ours = expected_tun_routes();
  // The kernel's routes are expected after the existing ones, in their own order, with the
  // duplicate destination listed twice.
  with_tun.insert(with_tun.end(), ours.begin(), ours.end());
  EXPECT_EQ(read_routes(dir_), with_tun);
  // SIGINT is used here where the other tests use SIGTERM, and it has to lead to the same clean
  // stop.
  k->send_signal(SIGINT);
  EXPECT_EQ(k->wait_exit(5s), 0);
  // Equality covers the order too, so the remaining rows must not have been moved around.
  EXPECT_EQ(read_routes(dir_), before);
  // Everything else of the simulated Mac is as it was.
  EXPECT_EQ(*macos_standin::StateFile(dir_.tools()).read(), mac);
}

// Each test behaviour of the x-standin block, judged on the running process.
TEST_F(KernelStandin, TestBehavioursChangeWhatTheKernelDoes) {
  struct Row {
    const char* name;
    std::vector<std::string> behaviour;
    bool tun;
    std::function<void(KernelProcess&, const KernelDir&)> check;
  };
  const Row rows[] = {
      {"wrong version", {"wrong-version: true"}, false,
       [](KernelProcess& k, const KernelDir&) {
         ASSERT_TRUE(k.wait_for(kRunningLine));
         const auto v = get_json(k.controller_port(), "/version")["version"].get<std::string>();
         // The replacement text is left open here, so it is enough that the usual number does not
         // appear in it. The next row sets a text of its own and compares it exactly.
         EXPECT_EQ(v.find("1.19.33"), std::string::npos) << v;
       }},
      {"wrong version text", {"wrong-version: v2.0.1"}, false,
       [](KernelProcess& k, const KernelDir&) {
         ASSERT_TRUE(k.wait_for(kRunningLine));
         EXPECT_EQ(get_json(k.controller_port(), "/version")["version"], "v2.0.1");
       }},
      {"sniffing off", {"sniffing-off: true"}, false,
       [](KernelProcess& k, const KernelDir&) {
         ASSERT_TRUE(k.wait_for(kRunningLine));
         EXPECT_EQ(get_json(k.controller_port(), "/configs")["sniffing"], false);
       }},
      {"tun fail", {"tun-fail: true"}, true,
       [](KernelProcess& k, const KernelDir& dir) {
         // Failing to open tun must not end the kernel: it still reaches the running line.
         ASSERT_TRUE(k.wait_for(kRunningLine));
         EXPECT_NE(k.log().find("level=error msg=\"Start TUN listening error: operation not permitted\""),
                   std::string::npos);
         EXPECT_EQ(k.log().find(kTunLine), std::string::npos);
         EXPECT_TRUE(read_routes(dir).empty());
         // The configuration asked for tun, but the answer has to show the real state after the
         // failure.
         EXPECT_EQ(get_json(k.controller_port(), "/configs")["tun"]["enable"], false);
       }},
      {"tun fail with a reason", {"tun-fail: \"configure tun interface: 拒绝访问\""}, true,
       [](KernelProcess& k, const KernelDir&) {
         ASSERT_TRUE(k.wait_for(kRunningLine));
         // A text given as the value replaces the default reason in the same log line.
         EXPECT_NE(k.log().find("Start TUN listening error: configure tun interface: 拒绝访问"), std::string::npos);
       }},
      {"die after ms", {"die-after-ms: 300"}, true,
       [](KernelProcess& k, const KernelDir& dir) {
         ASSERT_TRUE(k.wait_for(kRunningLine));
         // Status 3 sets this exit apart from a clean stop with 0, a refused configuration with 1
         // and a wrong command line with 2.
         EXPECT_EQ(k.wait_exit(5s), 3);
         EXPECT_NE(k.log().find("x-standin: exiting after 300 ms as configured"), std::string::npos);
         // A crash leaves its routes behind for the helper's clean-up to find.
         EXPECT_EQ(read_routes(dir), expected_tun_routes());
       }},
      {"ignore sigterm", {"ignore-sigterm: true"}, false,
       [](KernelProcess& k, const KernelDir&) {
         ASSERT_TRUE(k.wait_for(kRunningLine));
         k.send_signal(SIGTERM);
         ASSERT_TRUE(k.wait_for("x-standin: ignoring SIGTERM"));
         // An empty result means that the process was still running when the limit passed.
         EXPECT_FALSE(k.wait_exit(500ms).has_value());
         // Being alive is not enough; the controller must also go on answering after the ignored
         // signal.
         EXPECT_EQ(controller_call(k.controller_port(), "GET", "/version", kAuth).status, 200);
         // SIGKILL cannot be ignored by a process, and wait_exit reports such a death as -1.
         k.send_signal(SIGKILL);
         EXPECT_EQ(k.wait_exit(5s), -1);
       }},
      {"slow start", {"slow-start-ms: 1500"}, false,
       [](KernelProcess& k, const KernelDir&) {
         ASSERT_TRUE(k.wait_for("x-standin: slow start, 1500 ms"));
         // After 400 ms of the 1500 ms delay the mixed port must not have been announced yet; the
         // line has to follow once the delay is over.
         std::this_thread::sleep_for(400ms);
         EXPECT_EQ(k.log().find(kMixedLine), std::string::npos);
         EXPECT_TRUE(k.wait_for(kMixedLine));
         EXPECT_TRUE(k.wait_for(kControllerLine));
       }},
      {"slow start ends on SIGTERM", {"slow-start-ms: 20000"}, false,
       [](KernelProcess& k, const KernelDir&) {
         ASSERT_TRUE(k.wait_for("x-standin: slow start, 20000 ms"));
         k.send_signal(SIGTERM);
         // The delay is 20 s and the limit 5 s, so the test passes only if the signal cuts the
         // delay short.
         EXPECT_EQ(k.wait_exit(5s), 0);
         EXPECT_NE(k.log().find("stopping on SIGTERM before the start completed"), std::string::npos);
         EXPECT_EQ(k.log().find(kMixedLine), std::string::npos);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row keeps the log and the routes of one kernel out of the next one's
    // checks, which matters after the row that leaves its routes behind.
    KernelDir dir;
    write_empty_tool_state(dir);
    ConfigParts parts;
    parts.tun = row.tun;
    parts.behaviour = row.behaviour;
    // The process is made directly and not through start(), because one row is stopped before it
    // would log the running line. Each function waits for the line that suits it.
    KernelProcess k(dir, config_text(parts, dir));
    row.check(k, dir);
  }
}

// The client waits only briefly after SIGTERM before it kills; a controller connection that the
// client keeps open between requests must not hold the stop up.
TEST_F(KernelStandin, SigtermEndsPromptlyWithAnIdleControllerConnectionOpen) {
  auto k = start(ConfigParts{});
  const int fd = connect_loopback(k->controller_port());
  ASSERT_GE(fd, 0);
  const std::string req = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + kAuth +
                          "\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[512];
  // The connection is kept alive, so the end of the answer cannot be seen as a close. Reading
  // stops as soon as the body's key has arrived.
  while (got.find("\"version\"") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  std::this_thread::sleep_for(200ms);  // the connection stays open and idle

  k->send_signal(SIGTERM);
  // The descriptor is closed only after this wait; closing it earlier would end the idle
  // connection that the stop has to cope with.
  const auto status = k->wait_exit(1500ms);
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "still running 1.5 s after SIGTERM\n" << k->log();
  EXPECT_EQ(*status, 0);
  // With the process gone nothing more can be written, so the line must already be there and no
  // waiting time is given.
  EXPECT_TRUE(k->wait_for("stand-in kernel stopped", 0ms)) << k->log();
}

TEST_F(KernelStandin, NoControllerLeavesItsPortClosed) {
  ConfigParts parts;
  // No controller line will be logged, so the port has to be fixed beforehand to have something to
  // call.
  const auto port = free_port();
  parts.controller = "127.0.0.1:" + std::to_string(port);
  parts.behaviour = {"no-controller: true"};
  KernelProcess k(dir_, config_text(parts, dir_));
  ASSERT_TRUE(k.wait_for(kRunningLine));
  EXPECT_NE(k.log().find(kMixedLine), std::string::npos);
  EXPECT_EQ(k.log().find("RESTful API"), std::string::npos);
  // Status 0 stands for a call without an answer, as opposed to an HTTP refusal such as 401.
  EXPECT_EQ(controller_call(port, "GET", "/version", kAuth).status, 0);
}

// Holds a listening socket on a port and then configures the kernel with the same one. The kernel
// must log the error and still reach the running line, which start() checks.
TEST_F(KernelStandin, TakenMixedPortIsReportedInTheLog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // Port 0 was bound above, so the number chosen by the system has to be read back before it can
  // go into the configuration.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const auto port = std::to_string(ntohs(a.sin_port));
  ConfigParts parts;
  parts.mixed_port = port;
  auto k = start(parts);
  const std::string log = k->log();
  EXPECT_NE(log.find("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" + port +
                     ": bind: Address already in use"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kMixedLine), std::string::npos);
  ::close(fd);
}

// Each row's configuration either ends the kernel with a fatal line, or (with a check) is one
// the real kernel takes: the stand-in starts with it and the check judges the running process.
TEST(KernelStandinConfig, ConfigurationsItCannotUseEndItWithALogLine) {
  using Check = std::function<void(KernelProcess&, std::uint16_t origin_port)>;
  // The function in the last field decides what is expected: without one the kernel has to end
  // with a fatal line that holds the fragment, with one it has to start and log the fragment as it
  // runs.
  struct Row {
    const char* name;
    std::string config;
    std::string fragment;
    Check starts = nullptr;
  };
  // The least that lets a kernel start and be called, so a row that adds to it is refused for its
  // own addition. Rows about the ports or the key write these lines themselves.
  const std::string base = "mixed-port: 0\nexternal-controller: 127.0.0.1:0\nsecret: abc\n";
  const std::string auth = "Bearer abc";
  // In the row on rule kinds, the second AND rule would reject loopback traffic if it were
  // applied, and the final MATCH rejects what is left. A 200 therefore proves that the IP rule in
  // between was the one that matched. The functions hold auth by reference, so it must be declared
  // before this table.
  const Row rows[] = {
      {"not YAML", "proxies: [\n", "Parse config error: the configuration is not YAML"},
      {"not a mapping", "- a\n- b\n", "Parse config error: the configuration is not a mapping"},
      {"unknown mode", base + "mode: direct-ish\n", "'mode' direct-ish is not rule, global or direct"},
      {"stack mips", base + "tun: {enable: true, stack: mips, device: utun198}\n",
       "'tun.stack' mips is not a stack"},
      {"mixed port out of range", "mixed-port: 70000\n", "'mixed-port' is not an integer from 0 to 65535"},
      {"controller beyond loopback", "external-controller: 0.0.0.0:9090\nsecret: abc\n",
       "is not a loopback address"},
      {"controller without secret", "external-controller: 127.0.0.1:0\n",
       "Parse config error: the external controller has no access key"},
      {"unknown test behaviour", base + "x-standin: {slow-start: 5}\n", "unknown key 'x-standin.slow-start'"},
      {"rule with an unknown target", base + "rules: [\"MATCH,nowhere\"]\n", "rule target 'nowhere' not found"},
      {"IP rule with an unknown target before its option",
       base + "rules: [\"IP-CIDR,1.2.3.0/24,nowhere,no-resolve\"]\n", "rule target 'nowhere' not found"},
      {"duplicate node", base + "proxies: [{name: a, type: ss}, {name: a, type: ss}]\n",
       "proxy name 'a' is used twice"},
      {"group named like a node",
       base + "proxies: [{name: a, type: ss}]\nproxy-groups: [{name: a, type: select, proxies: [DIRECT]}]\n",
       "proxy group name 'a' is used twice"},
      {"rule kinds it does not apply pass and never match",
       base + "proxies: [{name: a, type: ss}]\n"
              "rules:\n"
              "  - AND,((DOMAIN,x.com),(NETWORK,UDP)),REJECT\n"
              "  - AND,((IP-CIDR,127.0.0.0/8),(NETWORK,TCP)),REJECT\n"
              "  - DOMAIN-REGEX,^a{1,3}$,REJECT\n"
              "  - SUB-RULE,(NETWORK,tcp),sub\n"
              "  - IP-CIDR,127.0.0.0/8,DIRECT,no-resolve\n"
              "  - MATCH,REJECT\n",
       "",
       [](KernelProcess& k, std::uint16_t origin) {
         // Only the IP rule, with its option after the target, sends loopback traffic out.
         EXPECT_EQ(proxied_get_status(k.mixed_port(), origin), 200);
       }},
      {"groups without members and members that name nothing",
       base + "proxies: [{name: a, type: ss}]\n"
              "proxy-groups:\n"
              "  - {name: p, type: select, use: [provider]}\n"
              "  - {name: i, type: url-test, include-all: true}\n"
              "  - {name: g, type: select, proxies: [PASS, a, b, p]}\n"
              "rules: [\"MATCH,g\"]\n",
       "proxy group 'g': 'PASS' not found, left out",
       [&auth](KernelProcess& k, std::uint16_t origin) {
         const auto port = k.controller_port();
         const auto g = json::parse(controller_call(port, "GET", "/proxies/g", auth).body, nullptr, false);
         // "PASS" and "b" name neither a node nor a group of this configuration and are dropped,
         // while "p" stays because it is a group, even with no members.
         EXPECT_EQ(g["all"], json::array({"a", "p"}));
         EXPECT_EQ(g["now"], "a");
         const auto p = json::parse(controller_call(port, "GET", "/proxies/p", auth).body, nullptr, false);
         EXPECT_EQ(p["all"], json::array());
         // A group with no members has nothing to select, so even the name of an existing node is
         // refused.
         EXPECT_EQ(controller_call(port, "PUT", "/proxies/p", auth, R"({"name":"a"})").status, 400);
         EXPECT_EQ(controller_call(port, "PUT", "/proxies/g", auth, R"({"name":"PASS"})").status, 400);
         // Names that were dropped from the group at the start cannot be selected later either.
         EXPECT_EQ(controller_call(port, "PUT", "/proxies/g", auth, R"({"name":"b"})").status, 400);
         // Traffic led into the group with nothing in it still goes out.
         ASSERT_EQ(controller_call(port, "PUT", "/proxies/g", auth, R"({"name":"p"})").status, 204);
         EXPECT_EQ(proxied_get_status(k.mixed_port(), origin), 200);
       }},
      {"nodes without a name or a type and members that are not text are left out",
       base + "proxies: [just-text, {name: \" \"}, {name: n}, {type: ss}, {name: a, type: ss}]\n"
              "proxy-groups: [{name: g, type: select, proxies: [a, {x: 1}, [b]]}]\n",
       "level=warning msg=\"proxies[2] left out: proxy 'n' has no type\"",
       [&auth](KernelProcess& k, std::uint16_t) {
         const auto port = k.controller_port();
         // The entry with index 2 is missing from this list because the row's fragment already
         // checks it, with its full text.
         for (const char* w : {"proxies[0] left out", "proxies[1] left out", "proxies[3] left out",
                               "proxy group 'g': a member that is not a text is left out"}) {
           EXPECT_NE(k.log().find(w), std::string::npos) << w;
         }
         const auto g = json::parse(controller_call(port, "GET", "/proxies/g", auth).body, nullptr, false);
         EXPECT_EQ(g["all"], json::array({"a"}));
         // The entry "n" has a name but no type, so it must not be known to the controller at all.
         EXPECT_EQ(controller_call(port, "GET", "/proxies/n", auth).status, 404);
       }},
  };
  // One origin serves all rows; it keeps no state that a request could change.
  OriginServer origin;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KernelDir dir;
    if (row.starts) {
      KernelProcess k(dir, row.config);
      ASSERT_TRUE(k.wait_for(kRunningLine)) << k.log();
      // An empty fragment is found in any text, so a row can leave this check out.
      EXPECT_NE(k.log().find(row.fragment), std::string::npos) << k.log();
      row.starts(k, origin.port());
      continue;
    }
    const auto cfg = dir.path() / "config.yaml";
    // The stream is a temporary and is closed at the end of the statement, so the file is complete
    // before the kernel reads it.
    std::ofstream(cfg) << row.config;
    const auto r = run_to_end(dir, {"-d", dir.path().string(), "-f", cfg.string()});
    EXPECT_EQ(r.exit_status, 1);
    // The position is kept because the last check of this loop looks at the fatal line alone, not
    // at the whole output.
    const auto fatal = r.out.find("level=fatal msg=\"Parse config error: ");
    ASSERT_NE(fatal, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(row.fragment), std::string::npos) << r.out;
    // The configuration has to be refused before a port is opened, so no listener may have been
    // announced.
    EXPECT_EQ(r.out.find("listening at"), std::string::npos);
    // The client's excerpt of the log skips lines that mention the secret.
    EXPECT_EQ(r.out.substr(fatal, r.out.find('\n', fatal) - fatal).find("secret"), std::string::npos);
  }

  KernelDir dir;
  // The folder exists and only the file is absent, so the message has to be about the
  // configuration.
  const auto missing = run_to_end(dir, {"-d", dir.path().string(), "-f", (dir.path() / "none.yaml").string()});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.out.find("cannot open the configuration"), std::string::npos);
  // Here both the folder and the file are absent, and the folder is what the output must name.
  const auto no_home = run_to_end(dir, {"-d", (dir.path() / "absent").string(), "-f", (dir.path() / "none.yaml").string()});
  EXPECT_EQ(no_home.exit_status, 1);
  EXPECT_NE(no_home.out.find("is not a folder"), std::string::npos);
}

}  // namespace
}  // namespace vorla::kernel_standin::testing
