// The connect road end to end: the command harness (one program run holding its state across
// calls) against the dev service, the stand-in kernel on the program's fixed ports, the stand-in
// macOS tools and check and lookup servers of the test's own. Each test moves into a network
// namespace of its own (skipped where none can be made), so the fixed ports are its own; the
// suite also takes the fixed-port lock.
//   - connecting in rule and global mode, with live status from a real transfer, the mode switch,
//     delays, exit probes and the disconnect that leaves the Mac as it was;
//   - the refusals before a start, and the texts of arguments that name nothing;
//   - a second connect while one starts, a disconnect at each step of a start (and one that races
//     the system proxy change), a kernel killed under a connection;
//   - the program killed while connected and at points of a start: the next run puts the system
//     proxy back and stops the leftover kernel, and no file in the data folder is torn;
//   - a start that ends in an exception.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <thread>

#include "base/unique_fd.hpp"
#include "client/http.hpp"
#include "client/kernel_config.hpp"
#include "client/yaml.hpp"
#include "desktop/connection/disconnect.hpp"
#include "desktop/connection/start_kernel.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/connection_log.hpp"
#include "dev_service_process.hpp"
#include "invoke_lines.hpp"
#include "loopback_http.hpp"
#include "own_network.hpp"
#include "process_end.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
namespace ms = macos_standin;
using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::read_file;

constexpr const char* kDemo = "demo@vorlanix.test";

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

class ConnectRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::enter_own_network(); !why.empty()) {
      GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    auto made = testsupport::StandinTools::make(tools());
    ASSERT_TRUE(made) << made.error();
    ::setenv("VORLANE_TOOLS_DIR", tools().c_str(), 1);
    replace_tool_paths(ToolPaths::in_folder(tools()));
    check_.emplace(testing::LoopbackHttp::json(204, ""));
    lookup_.emplace(testing::LoopbackHttp::json(200, R"({"ip":"1.2.3.4","country_code":"cn"})"));
    ::setenv("VORLANE_TEST_DELAY_CHECK_URL", check_->url("/generate_204").c_str(), 1);
    ::setenv("VORLANE_TEST_EXIT_LOOKUP_URLS",
             (lookup_->url("/geoip") + " " + lookup_->url("/json/")).c_str(), 1);
    auto dev = vorla::testing::DevServiceProcess::start();
    ASSERT_TRUE(dev) << dev.error();
    dev_.emplace(std::move(dev).value());
    mac_before_ = mac();
  }

  void TearDown() override {
    program_.reset();
    // Any kernel a killed program left behind: every process still running from this test's root.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().starts_with(root_.path().string() + "/")) {
        ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
      }
    }
    for (const char* name : {"VORLANE_TOOLS_DIR", "VORLANE_TEST_DELAY_CHECK_URL",
                             "VORLANE_TEST_EXIT_LOOKUP_URLS", "VORLANE_TEST_START_HOLD"}) {
      ::unsetenv(name);
    }
    replace_tool_paths(std::nullopt);
  }

  fs::path tools() const { return root_.path() / "tools"; }
  fs::path data() const { return root_.path() / "data"; }
  fs::path err_file() const { return root_.path() / "invoke.err"; }
  ms::MacState mac() const { return ms::StateFile(tools()).read().value(); }
  // The proxies in effect on every service: "Wi-Fi web 127.0.0.1:7899", "Wi-Fi socks off", ...
  // (a switched-off proxy's server does not matter).
  static std::vector<std::string> in_effect(const std::vector<ms::NetworkService>& services) {
    std::vector<std::string> out;
    for (const auto& s : services) {
      for (const auto& [kind, p] : {std::pair{"web", s.web}, std::pair{"secure", s.secure_web},
                                    std::pair{"socks", s.socks}}) {
        out.push_back(s.name + " " + kind + " " +
                      (p.enabled ? p.server + ":" + std::to_string(p.port) : std::string("off")));
      }
    }
    return out;
  }
  std::vector<std::string> proxies() const { return in_effect(mac().services); }

  // A new run of the program; `hold` names the start step it holds at (VORLANE_TEST_START_HOLD).
  void run_program(const std::string& hold = "") {
    program_.reset();
    if (hold.empty()) {
      ::unsetenv("VORLANE_TEST_START_HOLD");
    } else {
      ::setenv("VORLANE_TEST_START_HOLD", hold.c_str(), 1);
    }
    program_.emplace(data(), err_file());
  }
  void sign_in() {
    const nlohmann::json reply =
        call("login", {{"email", kDemo}, {"password", "demo-pass-1"}, {"apiBase", dev_->origin()}});
    ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  }
  void start_signed_in(const std::string& hold = "") {
    run_program(hold);
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // The sign-in's prefetch has cached the subscription (so no connect waits for it).
    ASSERT_TRUE(eventually([&] { return fs::exists(data() / "subscribe-cache.yaml"); }, 10s));
  }

  // The reply of a call the dispatcher answered; a rejection or no answer fails the test.
  nlohmann::json call(const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object()) {
    const nlohmann::json a = program_->answer(program_->send(command, args));
    EXPECT_EQ(a.value("ok", false), true) << command << " " << args.dump() << " -> " << a.dump();
    return a.value("ok", false) ? a["value"] : nlohmann::json::object();
  }
  // The rejection text of a call.
  std::string rejection(const std::string& command, const nlohmann::json& args) {
    const nlohmann::json a = program_->answer(program_->send(command, args));
    EXPECT_EQ(a.value("ok", true), false) << a.dump();
    return a.value("error", "");
  }

  void control(const std::string& path, const nlohmann::json& body, int status = 204) {
    httplib::Client c("127.0.0.1", dev_->port());
    auto res = c.Post(path, body.dump(), "application/json");
    ASSERT_TRUE(res) << path;
    ASSERT_EQ(res->status, status) << path << " " << res->body;
  }
  void serve_subscription(const std::string& body, int status = 200) {
    control("/__dev/subscription", {{"email", kDemo}, {"body", body}, {"status", status}});
  }

  // The program's start has reached `step` and waits there.
  bool held_at(const std::string& step) {
    return eventually(
        [&] { return read_file(err_file()).find("start held at " + step) != std::string::npos; },
        30s);
  }

  std::vector<ConnEvent> log() const { return load_connection_log_file(data()); }
  std::size_t log_size() const { return log().size(); }

  // Nothing of a connection is left: the mixed port is free, no kernel runs behind the pid file
  // and the Mac's proxies are as they were before the test.
  void expect_network_as_before() {
    EXPECT_TRUE(eventually([] { return !accepts(kMixedPort); }, 10s))
        << "the mixed port still answers";
    const auto pid = read_pid_file(data());
    EXPECT_TRUE(!pid || !process_alive(*pid)) << "a kernel still runs: " << *pid;
    EXPECT_EQ(proxies(), in_effect(mac_before_.services));
  }

  // Every state file in the data folder reads whole.
  void expect_no_torn_file() {
    for (const char* json_file :
         {"session.json", "connection-log.json", "kernel/proxy-backup.json"}) {
      const fs::path p = data() / json_file;
      if (!fs::exists(p)) continue;
      EXPECT_FALSE(nlohmann::json::parse(read_file(p), nullptr, false).is_discarded()) << p;
    }
    for (const char* yaml_file : {"subscribe-cache.yaml", "kernel/config.yaml"}) {
      const fs::path p = data() / yaml_file;
      if (!fs::exists(p)) continue;
      auto parsed = yaml::parse(read_file(p));
      EXPECT_TRUE(parsed && parsed->is_mapping()) << p;
    }
    const fs::path pid_file = kernel_paths(data()).pid_file;
    if (fs::exists(pid_file)) {
      EXPECT_TRUE(parse_pid_text(read_file(pid_file))) << read_file(pid_file);
    }
  }

  // Sends `bytes` through the kernel's mixed port from the dev service: a real transfer.
  void transfer(std::size_t bytes) {
    HttpLimits limits;
    limits.total_timeout = 10s;
    auto client = build_http_client("http://127.0.0.1:" + std::to_string(kMixedPort), limits);
    ASSERT_TRUE(client);
    HttpRequest request;
    request.url = dev_->origin() + "/__dev/bytes?n=" + std::to_string(bytes);
    auto answer = send_http(client.value(), request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->body.size(), bytes);
  }

  // What the running kernel's controller answers, with the secret of "config.yaml".
  nlohmann::json controller_json(const std::string& path) const {
    auto config = yaml::parse(read_file(kernel_paths(data()).config));
    if (!config) return nullptr;
    const std::string address = *config->find("external-controller")->as_text();
    const std::string secret = *config->find("secret")->as_text();
    auto client = controller_client(2s);
    auto body = controller_get(client.value(), address, secret, path);
    return body ? nlohmann::json::parse(body.value(), nullptr, false) : nlohmann::json();
  }

  testsupport::TempDir root_;
  std::optional<testing::LoopbackHttp> check_;
  std::optional<testing::LoopbackHttp> lookup_;
  std::optional<vorla::testing::DevServiceProcess> dev_;
  std::optional<testing::InvokeLines> program_;
  ms::MacState mac_before_;
};

TEST_F(ConnectRoad, RuleModeWithLiveStatusModeSwitchDelaysExitsAndDisconnect) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  const nlohmann::json nodes = call("load_nodes");
  ASSERT_EQ(nodes.value("ok", false), true) << nodes.dump();
  ASSERT_FALSE(nodes["nodes"].empty());
  EXPECT_EQ(
      nodes["nodes"][0],
      (nlohmann::json{
          {"id", "🇭🇰 香港 01"}, {"name", "🇭🇰 香港 01"}, {"tag", "香港节点"}, {"region", "hk"}}));

  const nlohmann::json on = call("connect_kernel", {{"mode", "rule"}, {"nodeName", "  "}});
  ASSERT_EQ(on.value("phase", ""), "on") << on.dump();
  EXPECT_EQ(on["message"], "已连接。规则，流量走 127.0.0.1:7899。");
  EXPECT_GT(on["connectedAtMs"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(log().back().message, on["message"]);
  for (const auto& s : mac().services) {
    if (!s.enabled) continue;
    EXPECT_EQ(s.web, (ms::ProxySetting{true, "127.0.0.1", kMixedPort})) << s.name;
    EXPECT_EQ(s.socks, (ms::ProxySetting{true, "127.0.0.1", kMixedPort})) << s.name;
  }
  const std::string pid_text = read_file(kernel_paths(data()).pid_file);
  ASSERT_TRUE(parse_pid_text(pid_text));
  EXPECT_EQ(pid_text.find('\n'), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(transfer(300000));
  std::this_thread::sleep_for(500ms);
  const nlohmann::json status = call("kernel_status");
  EXPECT_EQ(status["phase"], "on");
  EXPECT_GE(status["downloadTotal"].get<std::uint64_t>(), 300000u);
  EXPECT_GT(status["downloadBps"].get<std::uint64_t>(), 0u);
  EXPECT_GT(status["memoryBytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(status["proxyConnections"].is_number() && status["directConnections"].is_number());
  EXPECT_EQ(status["connectedAtMs"], on["connectedAtMs"]);

  EXPECT_TRUE(call("set_kernel_mode", {{"mode", " global "}}).is_null());
  EXPECT_EQ(controller_json("/configs").value("mode", ""), "global");
  EXPECT_EQ(log().back().message, "已切换代理模式：全局。");
  EXPECT_EQ(rejection("set_kernel_mode", {{"mode", "direct"}}), "已不再提供直连模式。");
  EXPECT_EQ(rejection("set_kernel_mode", {{"mode", "auto"}}), "未知的代理模式。");
  EXPECT_EQ(rejection("set_kernel_mode", {{"mode", "tun"}}),
            "TUN 需要重新连接后才会改系统路由。请先断开，再选择 TUN 连接。网络未改动。");

  const nlohmann::json delay = call("test_proxy_delay", {{"name", "🇯🇵 日本 东京 01"}});
  EXPECT_EQ(delay.value("ok", false), true) << delay.dump();
  EXPECT_EQ(delay["message"], std::to_string(delay["delayMs"].get<std::uint64_t>()) + " ms");
  EXPECT_EQ(
      call("test_proxy_delay", {{"name", "没有这个节点"}}),
      (nlohmann::json{{"ok", false}, {"delayMs", nullptr}, {"message", "Resource not found"}}));
  EXPECT_EQ(call("test_proxy_delay", {{"name", " "}})["message"], "没有要测的节点。");

  EXPECT_EQ(call("probe_exits", {{"mode", "global"}}),
            (nlohmann::json{{"direct", "CN 1.2.3.4"}, {"proxy", "CN 1.2.3.4"}}));
  EXPECT_EQ(call("probe_exits", {{"mode", "direct"}}),
            (nlohmann::json{{"direct", "CN 1.2.3.4"}, {"proxy", ""}}));

  const nlohmann::json off = call("disconnect_kernel");
  EXPECT_EQ(off["phase"], "off") << off.dump();
  expect_network_as_before();
  EXPECT_EQ(call("kernel_status")["phase"], "off");
  EXPECT_EQ(call("test_proxy_delay", {{"name", "🇯🇵 日本 东京 01"}})["message"],
            "请先连接后再测延迟。");
  EXPECT_EQ(call("probe_exits", {{"mode", "rule"}}),
            (nlohmann::json{{"direct", ""}, {"proxy", ""}}));
  EXPECT_EQ(rejection("set_kernel_mode", {{"mode", "rule"}}), "内核未连接。");
}

TEST_F(ConnectRoad, GlobalModeSelectsTheChosenNodeAndAConnectWhileConnectedStartsNothing) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  const nlohmann::json on =
      call("connect_kernel", {{"mode", "global"}, {"nodeName", " 🇯🇵 日本 东京 01 "}});
  ASSERT_EQ(on.value("phase", ""), "on") << on.dump();
  EXPECT_EQ(on["message"], "已连接。全局，流量走 127.0.0.1:7899。节点 🇯🇵 日本 东京 01。");
  EXPECT_EQ(controller_json("/proxies/GLOBAL").value("now", ""), "🇯🇵 日本 东京 01");
  const std::string pid = read_file(kernel_paths(data()).pid_file);

  const std::size_t lines = log_size();
  const nlohmann::json again = call("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  EXPECT_EQ(again["phase"], "on");
  EXPECT_EQ(again["message"], "");
  EXPECT_EQ(read_file(kernel_paths(data()).pid_file), pid);
  EXPECT_EQ(log_size(), lines);
  EXPECT_EQ(call("disconnect_kernel")["phase"], "off");
  expect_network_as_before();
}

TEST_F(ConnectRoad, RefusalsLeaveTheNetworkAsItWasWithThePartsTexts) {
  struct Row {
    const char* name;
    std::optional<std::string> served;  // the subscription the service answers; none: seeded
    int status;
    const char* mode;
    const char* node;
    std::string message_start;
  };
  const std::string seeded = [&] {
    httplib::Client c("127.0.0.1", dev_->port());
    auto res = c.Get("/__dev/subscription");
    return res ? nlohmann::json::parse(res->body).value("body", "") : std::string();
  }();
  ASSERT_FALSE(seeded.empty());
  const Row rows[] = {
      {"the download fails", "gone", 500, "rule", "", "订阅配置拉取失败。"},
      {"an empty subscription", "", 200, "rule", "", "订阅配置拉取失败。"},
      {"not YAML", "proxies: [unclosed\n  - {", 200, "rule", "", "订阅配置拉取失败。"},
      {"a mode that names nothing", std::nullopt, 200, "auto", "", "未知的代理模式。"},
      {"direct", std::nullopt, 200, "direct", "", "已不再提供直连模式。"},
      {"a node that names nothing", std::nullopt, 200, "global", "没有这个节点",
       "所选节点不在订阅里。"},
  };
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.served) {
      ASSERT_NO_FATAL_FAILURE(serve_subscription(*row.served, row.status));
    } else {
      ASSERT_NO_FATAL_FAILURE(serve_subscription(seeded));
    }
    fs::remove(data() /
               "subscribe-cache.yaml");  // the prefetch of the sign-in cached the seeded one
    const nlohmann::json status =
        call("connect_kernel", {{"mode", row.mode}, {"nodeName", row.node}});
    EXPECT_EQ(status["phase"], "failed") << status.dump();
    EXPECT_EQ(status["ok"], false);
    EXPECT_EQ(status["relogin"], false);
    const std::string message = status.value("message", "");
    EXPECT_TRUE(message.starts_with(row.message_start)) << message;
    EXPECT_EQ(log().back().level, "error");
    EXPECT_EQ(log().back().message, message);
    expect_network_as_before();
  }
  EXPECT_TRUE(fs::exists(data() / "session.json"));
}

TEST_F(ConnectRoad, NoSessionAndAnExpiredSessionAreAnsweredBeforeAnyStart) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  // The sign-in is revoked: the account summary answers 401.
  httplib::Client c("127.0.0.1", dev_->port());
  ASSERT_TRUE(c.Delete("/__dev/sessions"));
  fs::remove(data() / "subscribe-cache.yaml");
  const nlohmann::json expired = call("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  EXPECT_EQ(expired["phase"], "failed");
  EXPECT_EQ(expired["relogin"], true);
  EXPECT_TRUE(expired.value("message", "").starts_with("节点配置读取失败。")) << expired.dump();
  EXPECT_FALSE(fs::exists(data() / "session.json"));
  EXPECT_FALSE(fs::exists(data() / "subscribe-cache.yaml"));

  const nlohmann::json signed_out = call("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  EXPECT_EQ(signed_out["message"], "尚未登录。");
  EXPECT_EQ(signed_out["relogin"], false);
  EXPECT_EQ(log().back().message, "尚未登录。");
  const nlohmann::json nodes = call("load_nodes");
  EXPECT_EQ(nodes, (nlohmann::json{{"ok", false},
                                   {"relogin", true},
                                   {"message", "尚未登录。"},
                                   {"nodes", nlohmann::json::array()}}));
  expect_network_as_before();
}

TEST_F(ConnectRoad, ASecondConnectWhileOneStartsIsRefusedAndLeavesTheFirstAlone) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in("ready"));
  const int first = program_->send("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  ASSERT_TRUE(held_at("ready"));
  const std::size_t lines = log_size();
  const nlohmann::json second = call("connect_kernel", {{"mode", "global"}, {"nodeName", ""}});
  EXPECT_EQ(second["phase"], "failed");
  EXPECT_EQ(second["message"], "内核正在启动，不会再次启动。网络未改动。");
  EXPECT_EQ(log_size(), lines);

  const nlohmann::json off = call("disconnect_kernel");
  EXPECT_EQ(off["phase"], "off") << off.dump();
  const nlohmann::json cancelled = program_->answer(first);
  EXPECT_EQ(cancelled["value"]["phase"], "off") << cancelled.dump();
  EXPECT_EQ(cancelled["value"]["message"], "");
  expect_network_as_before();
}

TEST_F(ConnectRoad, ADisconnectAtEachStepOfAStartUndoesWhatTheStartBegan) {
  const char* steps[] = {"leftovers", "occupancy",     "installed",    "prepared", "launched",
                         "ready",     "node-selected", "system-proxy", "recorded"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    fs::remove(err_file());
    ASSERT_NO_FATAL_FAILURE(start_signed_in(step));
    const int connect =
        program_->send("connect_kernel", {{"mode", "global"}, {"nodeName", "🇭🇰 香港 01"}});
    ASSERT_TRUE(held_at(step));
    const nlohmann::json off = call("disconnect_kernel");
    EXPECT_EQ(off["phase"], "off") << off.dump();
    // The plain success of a take-down that found the port free, at every step: no
    // administrator prompt stood in for the kernel this program started itself.
    EXPECT_TRUE(off["ok"].get<bool>()) << off.dump();
    EXPECT_TRUE(off["message"].get<std::string>().starts_with("已断开。")) << off.dump();
    EXPECT_EQ(off["message"].get<std::string>().find("一次性管理员授权"), std::string::npos)
        << off.dump();
    const nlohmann::json answer = program_->answer(connect);
    EXPECT_EQ(answer["value"]["phase"], "off") << answer.dump();
    EXPECT_EQ(answer["value"]["message"], "");
    expect_network_as_before();
    for (const auto& e : log()) EXPECT_NE(e.level, "error") << e.message;
    EXPECT_EQ(call("kernel_status")["phase"], "off");
  }
}

// A disconnect whose restore ran while the start was still pointing services at the kernel finds
// the backup deleted and the later services set; the start puts them back from what it saw first.
TEST_F(ConnectRoad, ADisconnectRacingTheSystemProxyChangeLeavesNoServiceOnTheDeadPort) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in("system-proxy"));
  const int connect = program_->send("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  ASSERT_TRUE(held_at("system-proxy"));
  ASSERT_TRUE(fs::remove(kernel_paths(data()).proxy_backup));
  EXPECT_EQ(call("disconnect_kernel")["phase"], "off");
  EXPECT_EQ(program_->answer(connect)["value"]["phase"], "off");
  expect_network_as_before();
}

TEST_F(ConnectRoad, AKernelKilledUnderAConnectionIsFoundByTheNextStatusPoll) {
  ASSERT_NO_FATAL_FAILURE(start_signed_in());
  ASSERT_EQ(call("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}})["phase"], "on");
  const auto pid = read_pid_file(data());
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  // Until it has died: a zombie of the program, which the poll reaps.
  ASSERT_TRUE(eventually([&] { return testing::process_ended(static_cast<pid_t>(*pid)); }, 10s));
  const nlohmann::json status = call("kernel_status");
  EXPECT_EQ(status["phase"], "failed");
  EXPECT_EQ(status["message"], "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。");
  EXPECT_EQ(log().back().message, status["message"]);
  expect_network_as_before();
  EXPECT_EQ(call("kernel_status")["phase"], "off");
}

TEST_F(ConnectRoad, AProgramKilledWhileConnectedOrStartingIsCleanedUpByItsNextRun) {
  const char* points[] = {"launched", "system-proxy", "recorded", ""};  // "": connected
  for (const char* point : points) {
    SCOPED_TRACE(*point ? point : "connected");
    fs::remove(err_file());
    ASSERT_NO_FATAL_FAILURE(start_signed_in(point));
    const int connect = program_->send("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
    if (*point) {
      ASSERT_TRUE(held_at(point));
    } else {
      ASSERT_EQ(program_->answer(connect)["value"]["phase"], "on");
    }
    program_->kill_now();
    expect_no_torn_file();
    const auto leftover = read_pid_file(data());
    ASSERT_TRUE(leftover) << "the kernel must be named in mihomo.pid";
    ASSERT_TRUE(process_alive(*leftover));

    run_program();  // its start puts the system proxy back and stops the leftover kernel
    EXPECT_TRUE(eventually([&] { return !process_alive(*leftover); }, 10s));
    EXPECT_EQ(proxies(), in_effect(mac_before_.services));
    ASSERT_EQ(call("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}})["phase"], "on");
    EXPECT_EQ(call("disconnect_kernel")["phase"], "off");
    expect_network_as_before();
    expect_no_torn_file();
  }
}

TEST(ConnectedMessage, NamesModeRouteAndNode) {
  EXPECT_EQ(connected_message(ConnectionMode::Rule, std::nullopt), "已连接。规则，流量走 127.0.0.1:7899。");
  EXPECT_EQ(connected_message(ConnectionMode::Rule, "HK 01"),
            "已连接。规则，流量走 127.0.0.1:7899。节点 HK 01。");
  EXPECT_EQ(connected_message(ConnectionMode::Global, std::nullopt), "已连接。全局，流量走 127.0.0.1:7899。");
  EXPECT_EQ(connected_message(ConnectionMode::Tun, "JP"), "已连接。TUN，流量走 TUN。节点 JP。");
}

// In this process: a start whose step throws still clears its flag and undoes its kernel.
class ThrowingStart : public ConnectRoad {};

TEST_F(ThrowingStart, ClearsTheStartingFlagAndStopsItsKernel) {
  httplib::Client c("127.0.0.1", dev_->port());
  auto res = c.Get("/__dev/subscription");
  ASSERT_TRUE(res);
  const std::string subscription = nlohmann::json::parse(res->body).value("body", "");
  Guarded<KernelState> state;
  StartSite site = StartSite::current();
  site.observer = [](StartStep step, Guarded<KernelState>&, std::uint64_t) {
    if (step == StartStep::Launched) throw std::runtime_error("a step that throws");
  };
  EXPECT_THROW((void)start_kernel(data(), subscription, "rule", std::nullopt, 0, state, site),
               std::runtime_error);
  EXPECT_FALSE(state.get().starting);
  EXPECT_FALSE(state.get().running_kernel);
  expect_network_as_before();

  site.observer = nullptr;
  const KernelStatus on = start_kernel(data(), subscription, "rule", std::nullopt, 0, state, site);
  EXPECT_EQ(on.phase, KernelPhase::On) << on.message;
  EXPECT_EQ(disconnect_cleanup(state, data()).phase, KernelPhase::Off);
  expect_network_as_before();
}

// An occupancy refusal is answered while the kernel install that the start began beside the check
// is still held up (in a build without a carried archive that is a download); the install then
// finishes on its own and leaves no temporary file in the kernel folder.
TEST_F(ThrowingStart, AnOccupancyRefusalDoesNotWaitForTheInstallBesideIt) {
  httplib::Client c("127.0.0.1", dev_->port());
  auto res = c.Get("/__dev/subscription");
  ASSERT_TRUE(res);
  const std::string subscription = nlohmann::json::parse(res->body).value("body", "");
  UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMixedPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);  // another program on the mixed port

  Guarded<KernelState> state;
  std::promise<KernelStatus> answered;
  std::future<KernelStatus> answer = answered.get_future();
  std::thread start;
  {
    MutexLock held(kernel_install_lock());
    start = std::thread([&] {
      answered.set_value(start_kernel(data(), subscription, "rule", std::nullopt, 0, state,
                                      StartSite::current()));
    });
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the refusal waited";
  }
  start.join();
  const KernelStatus refused = answer.get();
  EXPECT_EQ(refused.phase, KernelPhase::Failed);
  EXPECT_NE(refused.message.find("7899"), std::string::npos) << refused.message;
  EXPECT_FALSE(state.get().starting);

  const KernelPaths paths = kernel_paths(data());
  ASSERT_TRUE(eventually([&] { return fs::exists(paths.binary); }, 60s));
  { MutexLock done(kernel_install_lock()); }  // the install has let go of the folder
  for (const auto& entry : fs::recursive_directory_iterator(paths.dir)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << entry.path();
    EXPECT_EQ(name.find(".partial"), std::string::npos) << entry.path();
  }
  other.reset();
  expect_network_as_before();
}

}  // namespace
}  // namespace vorla::desktop
