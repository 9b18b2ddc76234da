// The occupancy check against the simulated Mac, in a network namespace of its own: fake foreign
// controllers on the real control ports, listeners on the mixed and controller ports, foreign
// routes in the simulated table.
#include "desktop/occupy/occupancy.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "desktop/app/hooks.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "fake_controller.hpp"
#include "own_network.hpp"
#include "simulated_mac.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

using testing::FakeController;
using testing::http_reply;
using testing::proxy;
using testing::request_target;
using testing::SimulatedMac;
namespace fs = std::filesystem;
namespace ms = vorla::macos_standin;

// Runs the whole check with real sockets on the fixed ports and with simulated networksetup and
// netstat. The mixed port 7899 is examined first; then come the system proxy and the routes, where
// foreign controllers are probed and asked to switch off if something is in the way, and finally
// 9090 or else 33210 is picked for the kernel's controller. Fakes change the same simulated state
// that the tools read, so a controller that obeys is seen in the next route listing. The fixture
// must enter its own network namespace before anything binds a port.
constexpr const char* kListenEnv = "VORLA_OCCUPY_TEST_LISTEN";
constexpr const char* kTail = "已拒绝连接，内核未启动，系统路由未改动。";
constexpr const char* kNoController =
    "没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 TUN。";

// Run again with kListenEnv set, this binary stands in for a kernel left running: it listens on
// the port and waits to be stopped, before any test starts.
[[maybe_unused]] const bool kRunsAsListener = [] {
  // This runs while the binary's globals are initialised, before main, so a copy started as a
  // listener never reaches the tests. Without the variable it returns at once and the tests run as
  // usual.
  const char* port = std::getenv(kListenEnv);
  if (!port) return false;
  FakeController listener(static_cast<std::uint16_t>(std::atoi(port)),
                          [](const std::string&) { return http_reply(404); });
  while (true) ::pause();
}();

// The flags follow the destination: "UGScg" for the default route and "UGSc" for the rest, under
// one common gateway.
ms::Route route(const std::string& destination, const std::string& netif) {
  return ms::Route{destination, "198.18.0.1", destination == "default" ? "UGScg" : "UGSc", netif,
                   ""};
}

// For listeners that merely occupy a port: a 404 is not recognised as a controller.
FakeController::Handler not_found() {
  return [](const std::string&) { return http_reply(404); };
}

class Occupancy : public SimulatedMac {
 protected:
  void SetUp() override {
    // An empty text means success. Outside a namespace of its own the test would compete for fixed
    // ports with programs running on the machine, so it is skipped before the simulated Mac is set
    // up.
    if (auto why = testing::enter_own_network(); !why.empty()) {
      GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    SimulatedMac::SetUp();
  }
  void TearDown() override {
    // The children run from copies below data(), so they have to end before the base class clears
    // up.
    children_.clear();  // killed and reaped
    SimulatedMac::TearDown();
  }

  // Runs the check with a way to stop a leftover kernel: the callback notes the pid, sends SIGTERM
  // and reports success without waiting for the process to end. An unknown pid in stopped_ would
  // therefore show that the wrong process was chosen.
  Result<std::string, std::string> check(std::string_view mode = "rule") {
    OccupancyOptions options;
    options.stop_leftover_kernel = [this](const fs::path& dir, std::uint32_t pid) {
      stopped_.push_back(pid);
      EXPECT_EQ(dir, data());
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      return Status<std::string>{};
    };
    return check_occupancy(data(), parse_connection_mode(mode), options);
  }

  // A copy of this binary at `exe`, listening on `port`; its pid, once it listens.
  pid_t start_listener(const fs::path& exe, std::uint16_t port) {
    fs::create_directories(exe.parent_path());
    // A real copy and not a link, because the running process must show `exe` as its own path;
    // that path decides whether the check takes it for our kernel.
    fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all);
    auto started = testsupport::TestProcess::start(
        {.argv = {exe.string()}, .env = {{kListenEnv, std::to_string(port)}}});
    if (!started) {
      // This records the failure without leaving the caller; the -1 then stops the caller at its
      // ASSERT_GT.
      ADD_FAILURE() << started.error();
      return -1;
    }
    // Read before the process object is moved into children_ on the next line.
    const pid_t pid = started->pid();
    // Stored before the wait, so the process is cleaned up even if it never starts listening.
    children_.push_back(std::move(started).value());
    // The copy needs time to start and bind, so the port is tried every 20 ms for up to 10
    // seconds.
    const bool up = testsupport::eventually([&] { return listens(port); }, std::chrono::seconds(10),
                                            std::chrono::milliseconds(20));
    return up ? pid : -1;
  }

  // Connecting is the whole test: nothing is sent, and the descriptor closes on return.
  static bool listens(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }

  // The check finds the leftover's pid in this file, so a test has to write it after the listener
  // has started and before the check runs.
  void write_pid_file(pid_t pid) {
    fs::create_directories(data() / "kernel");
    vorla::testsupport::write_file(data() / "kernel" / "mihomo.pid", std::to_string(pid));
  }

  // A Clash-style controller whose TUN is `tun`; asked to switch it off, it takes its routes on
  // `netif` away when `obeys`.
  FakeController::Handler clash(const char* tun, bool obeys, const std::string& netif = "utun5") {
    // A local copy of the path lets the handler, which runs on the fake's thread, work without
    // touching the fixture.
    const fs::path tools_dir = tools();
    return [=](const std::string& request) {
      const std::string target = request_target(request);
      if (target == "GET /version") return http_reply(200, R"({"version":"v"})");
      // `tun` is inserted as raw JSON, so "true" becomes {"tun":{"enable":true}}.
      if (target == "GET /configs")
        return http_reply(200, std::string(R"({"tun":{"enable":)") + tun + "}}");
      // A controller that does not obey still answers 204 below. The reply alone thus proves
      // nothing, and the check has to read the routes again.
      if (target == "PATCH /configs" && obeys) {
        (void)ms::StateFile(tools_dir).update([&](ms::MacState& s) {
          // Routes on other interfaces are left in place.
          std::erase_if(s.routes, [&](const ms::Route& r) { return r.netif == netif; });
          return true;
        });
      }
      return http_reply(target == "PATCH /configs" ? 204 : 404);
    };
  }

  // The pids handed to the stop callback, in order; empty means that no process was to be stopped.
  std::vector<std::uint32_t> stopped_;
  // Owns the started listeners, which keep running until TearDown or until they are signalled.
  std::vector<testsupport::TestProcess> children_;
};

std::vector<std::string> targets(const FakeController& fake) {
  std::vector<std::string> out;
  for (const auto& r : fake.requests()) out.push_back(request_target(r));
  return out;
}

// The controller would admit to an active TUN, but with no foreign route or proxy there is no
// reason to ask it, so its record stays empty.
TEST_F(Occupancy, NothingInTheWayGivesPort9090WithoutAProbe) {
  FakeController clash_verge(9097, clash("true", true));
  ASSERT_TRUE(clash_verge.listening());
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "127.0.0.1:9090");
  EXPECT_TRUE(clash_verge.requests().empty());
}

TEST_F(Occupancy, ControllerPortFallsBackThenRefusesAfterARestore) {
  FakeController busy(9090, not_found());
  ASSERT_TRUE(busy.listening());
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "127.0.0.1:33210");

  // A backup left from an earlier change is restored before the refusal.
  change([](ms::MacState& s) { s.services[0].web = proxy("127.0.0.1", 7899); });
  fs::create_directories(data() / "kernel");
  ProxyBackup before;
  before.macos = {MacService{"Wi-Fi", true, "10.0.0.2", "3128", false, "", "", false, "", ""}};
  ASSERT_TRUE(save_proxy_backup(data(), before).ok());
  // The first fake still holds 9090, so now both candidates are taken.
  FakeController also(33210, not_found());
  ASSERT_TRUE(also.listening());
  r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error(),
      "127.0.0.1:9090 和 127.0.0.1:33210 都已有监听。为避免结束其它进程或再次启动内核，已拒绝连接。"
      "网络未改动。");
  // The refusal comes only after the restore, which also uses up the backup file.
  EXPECT_EQ(mac().services[0].web, proxy("10.0.0.2", 3128));
  EXPECT_FALSE(fs::exists(proxy_backup_path(data())));
}

TEST_F(Occupancy, MixedPortHeldByAnotherProgramIsRefusedAtOnce) {
  const std::string busy_text =
      "127.0.0.1:7899 已有监听。为避免重复启动内核，已拒绝连接。网络未改动。";
  {
    // The inner block ends this fake and frees 7899 for the process started afterwards.
    FakeController other(7899, not_found());
    ASSERT_TRUE(other.listening());
    (void)take_calls();
    auto r = check();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), busy_text);
    EXPECT_TRUE(take_calls().empty());  // nothing else was examined
  }
  // A recorded pid that runs something other than our kernel is never stopped.
  const pid_t stranger = start_listener(data() / "elsewhere" / "mihomo", 7899);
  ASSERT_GT(stranger, 0);
  // The pid is alive and holds the right port; only its path, outside kernel/bin, tells it from
  // our kernel.
  write_pid_file(stranger);
  auto r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), busy_text);
  EXPECT_TRUE(stopped_.empty());
  // Signal 0 delivers nothing and only asks whether the process still exists.
  EXPECT_EQ(::kill(stranger, 0), 0);
}

TEST_F(Occupancy, OwnLeftoverKernelIsStoppedAndTheCheckGoesOn) {
  // This is the path of our own kernel, which together with the recorded pid makes the listener a
  // leftover that may be stopped.
  const pid_t leftover = start_listener(data() / "kernel" / "bin" / "mihomo", 7899);
  ASSERT_GT(leftover, 0);
  write_pid_file(leftover);
  auto r = check();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "127.0.0.1:9090");
  EXPECT_EQ(stopped_, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(leftover)}));

  // Without a way to stop it, the same leftover is refused like any listener.
  const pid_t again = start_listener(data() / "kernel" / "bin" / "mihomo", 7899);
  ASSERT_GT(again, 0);
  write_pid_file(again);
  // These default options carry no stop callback.
  auto refused = check_occupancy(data(), ConnectionMode::Rule, OccupancyOptions{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "127.0.0.1:7899 已有监听。为避免重复启动内核，已拒绝连接。网络未改动。");
}

TEST_F(Occupancy, ForeignClientsAndTheirRoutes) {
  struct Fake {
    std::uint16_t port;
    FakeController::Handler handler;
    FakeController::Mode mode = FakeController::Mode::Answer;
  };
  struct Row {
    const char* name;
    std::vector<ms::Route> routes;  // on top of the default table
    std::vector<Fake> fakes;
    std::string want;                             // "127.0.0.1:..." or the refusal
    std::vector<std::vector<std::string>> asked;  // per fake
  };
  const std::vector<ms::Route> utun5 = {route("1", "utun5"), route("128.0/1", "utun5")};
  // Each controller is read first and patched only if its TUN is on. After the patch the routes
  // are read again without a second probe, which is why the one that keeps its routes has the same
  // three requests as the one that steps aside. A controller on 9090 goes on holding its port
  // after giving up the TUN, so the kernel's controller moves to 33210. A silent port is asked
  // once and then treated like no controller at all.
  const Row rows[] = {
      {"Clash Verge with TUN on steps aside",
       utun5,
       {{9097, clash("true", true)}},
       "127.0.0.1:9090",
       {{"GET /version", "GET /configs", "PATCH /configs"}}},
      {"Clash Verge keeps its routes",
       utun5,
       {{9097, clash("true", false)}},
       std::string("1.0.0.0/8 已由 utun5 占用。已尝试关闭 Clash Verge 127.0.0.1:9097 的 "
                   "TUN，但路由还在。") +
           kTail,
       {{"GET /version", "GET /configs", "PATCH /configs"}}},
      {"a Clash controller on 9090 steps aside; the kernel's controller moves",
       utun5,
       {{9090, clash("true", true)}},
       "127.0.0.1:33210",
       {{"GET /version", "GET /configs", "PATCH /configs"}}},
      {"Surge wants its key",
       utun5,
       {{6170, [](const std::string&) { return http_reply(401, "", "Unauthorized"); }}},
       std::string("1.0.0.0/8 已由 utun5 占用。Surge 127.0.0.1:6170 需要口令，无法关闭它的 "
                   "TUN，也不能结束它的进程。") +
           kTail,
       {{"GET /version", "GET /v1/features/enhanced_mode"}}},
      {"a controller with TUN off is not asked",
       utun5,
       {{9090, clash("false", true)}},
       std::string("1.0.0.0/8 已由 utun5 占用。") + kNoController + kTail,
       {{"GET /version", "GET /configs"}}},
      {"a control port that never answers",
       utun5,
       {{9097, clash("true", true), FakeController::Mode::Silent}},
       std::string("1.0.0.0/8 已由 utun5 占用。") + kNoController + kTail,
       {{"GET /version"}}},
      {"no controller at all",
       utun5,
       {},
       std::string("1.0.0.0/8 已由 utun5 占用。") + kNoController + kTail,
       {}},
      {"a foreign default route on utun3",
       {route("default", "utun3")},
       {},
       std::string("默认路由已由 utun3 占用。") + kNoController + kTail,
       {}},
      {"our own device still holds routes",
       {route("0/1", "utun198")},
       {},
       "0.0.0.0/1 仍在本机设备 utun198 上。无法关掉这块 "
       "TUN，已拒绝连接，内核未启动，系统路由未改动。",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Resets only the simulated Mac, dropping the previous row's routes; the namespace has been
    // entered already and stays.
    SimulatedMac::SetUp();
    change([&](ms::MacState& s) {
      // A foreign default goes first, so it is the one netstat lists first.
      s.routes.insert(s.routes.begin(), row.routes.begin(), row.routes.end());
    });
    // Held by pointer because a fake can be neither copied nor moved. They end with the row, which
    // frees the fixed ports for the next one.
    std::vector<std::unique_ptr<FakeController>> fakes;
    for (const Fake& f : row.fakes) {
      fakes.push_back(std::make_unique<FakeController>(f.port, f.handler, f.mode));
      ASSERT_TRUE(fakes.back()->listening());
    }
    auto r = check();
    // Success and refusal are both texts, so one column covers either outcome.
    EXPECT_EQ(r.ok() ? *r : r.error(), row.want);
    // Must hold before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(fakes.size(), row.asked.size());
    for (std::size_t i = 0; i < fakes.size(); ++i) EXPECT_EQ(targets(*fakes[i]), row.asked[i]);
  }
}

TEST_F(Occupancy, ForeignSystemProxyIsSwitchedOffOnlyForTun) {
  change([](ms::MacState& s) { s.services[0].web = proxy("10.0.0.2", 8080); });
  // Rule mode leaves a foreign proxy alone: it stays on and no backup is written.
  auto rule = check("rule");
  ASSERT_TRUE(rule.ok()) << rule.error();
  EXPECT_EQ(mac().services[0].web, proxy("10.0.0.2", 8080));
  EXPECT_FALSE(fs::exists(proxy_backup_path(data())));

  auto tun = check("tun");
  ASSERT_TRUE(tun.ok()) << tun.error();
  EXPECT_EQ(*tun, "127.0.0.1:9090");
  // Only the switch is turned off; server and port remain.
  EXPECT_EQ(mac().services[0].web, proxy("10.0.0.2", 8080, false));
  // The backup has to outlive a successful check, because the later restore needs it to switch the
  // proxy back on.
  ASSERT_TRUE(fs::exists(proxy_backup_path(data())));
  ASSERT_TRUE(restore_system_proxy(data()).ok());
  EXPECT_EQ(mac().services[0].web, proxy("10.0.0.2", 8080));
}

TEST_F(Occupancy, ForeignSystemProxyThatStaysIsRefusedAndPutBack) {
  struct Row {
    const char* name;
    std::vector<std::string>
        fault_args;  // networksetup runs that answer `fault_out`, status 4 or 0
    int fault_status;
    std::string fault_out;
    std::string want;
  };
  const Row rows[] = {
      {"switching it off fails",
       {"-setwebproxystate", "Wi-Fi", "off"},
       4,
       "",
       std::string("系统代理仍是 10.0.0.2:8080。无法关掉它。networksetup 退出码 "
                   "4。设置系统代理需要当前用户权限。") +
           kTail},
      {"it is still on afterwards",
       {"-getwebproxy", "Wi-Fi"},
       0,
       "Enabled: Yes\nServer: 10.0.0.2\nPort: 8080\n",
       std::string("系统代理仍是 10.0.0.2:8080。") + kTail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedMac::SetUp();
    // Removes what the previous row left, so that a stray backup cannot be restored in this one.
    fs::remove_all(data());
    change([](ms::MacState& s) {
      s.services[0].web = proxy("10.0.0.2", 8080);
      // A second foreign proxy on another service shows that putting things back covers more than
      // the service that failed.
      s.services[2].socks = proxy("10.0.0.3", 1080);
    });
    plan("networksetup", row.fault_args, row.fault_status, row.fault_out);
    auto r = check("tun");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), row.want);
    // Put back as it was found, the backup consumed.
    EXPECT_EQ(mac().services[2].socks, proxy("10.0.0.3", 1080));
    EXPECT_FALSE(fs::exists(proxy_backup_path(data())));
  }
}

TEST_F(Occupancy, UnreadableProxyOrRoutesAreRefused) {
  // This fault is used up by the first check, so the second one gets past the proxies and on to
  // netstat.
  plan("networksetup", {"-listallnetworkservices"}, 1, "", "no access", false, 1);
  auto r = check();
  ASSERT_FALSE(r.ok());
  // The tool's own error text is included here, while the refusal for netstat has a fixed wording.
  EXPECT_EQ(r.error(), std::string("无法读取系统代理。networksetup 失败。no access") + kTail);
  plan("netstat", {"-rn"}, 1, "", "", false, 1);
  r = check();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string("无法读取系统路由（netstat）。") + kTail);
}

}  // namespace
}  // namespace vorla::desktop
