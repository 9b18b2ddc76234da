// The connect road in TUN mode with the real helper: the desktop side is vorla-connect-probe,
// copied into a bundle as its desktop executable and run as uid 65534 against the dev service;
// the helper is installed behind the stand-in administrator prompt (a root-owned set-user-ID
// osascript) into a test root outside temporary folders; the kernel is the stand-in. The test
// runs in a network namespace of its own (the program's fixed ports) and needs root.
//   - connect in TUN mode: no system proxy, the TUN routes up, a poll on; "tun" again is a switch
//     in place; the live switch to rule mode turns TUN off and sets the system proxy; the
//     disconnect leaves the Mac as it was;
//   - TUN switched off in the kernel under a TUN connection: the next poll takes it down.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "dev_service_process.hpp"
#include "mac_root.hpp"
#include "own_network.hpp"
#include "reachable_root.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// Runs argv as uid/gid 65534 with exactly `env`, from "/", and waits; its standard output (its
// errors are passed on to the test's), or "" when it cannot start or hangs.
std::string run_as_user(const std::vector<std::string>& argv,
                        std::map<std::string, std::string> env) {
  auto ran = testsupport::TestProcess::run_to_end({.argv = argv,
                                                   .env = std::move(env),
                                                   .exact_env = true,
                                                   .cwd = "/",
                                                   .run_as = testsupport::RunAs{kUser, kGroup}},
                                                  240s);
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return "";
  }
  std::cerr << ran->err;
  return std::move(ran->out);
}

class ConnectTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a helper and a second user)";
    if (const std::string why = testing::enter_own_network(); !why.empty()) {
      GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    place_.emplace(VORLA_KERNEL_TEST_ROOT, VORLA_KERNEL_TEST_ROOT_FALLBACK, "connect-tun");
    if (!place_->path()) GTEST_SKIP() << "no folder uid 65534 can reach";
    // The helper that the install script starts is handed to this process when the script ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    mac_.emplace(*place_->path());
    const std::string failed =
        mac_->lay_out(VORLA_BUNDLE_APP, std::string(VORLA_BIN_DIR) + "/vorla-connect-probe");
    ASSERT_EQ(failed, "");
    if (!mac_->allows_setuid()) GTEST_SKIP() << mac_->tools << " does not allow set-user-ID programs";
    auto dev = vorla::testing::DevServiceProcess::start();
    ASSERT_TRUE(dev) << dev.error();
    dev_.emplace(std::move(dev).value());
  }

  void TearDown() override {
    dev_.reset();
    if (!mac_) return;
    // Every process still running from the test root (the helper and its kernel).
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().starts_with(mac_->root.string())) {
        ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
      }
    }
    while (::waitpid(-1, nullptr, WNOHANG) >= 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    place_.reset();
  }

  // The account's subscription with the stand-in's routes in this test's simulated Mac.
  void serve_subscription() {
    httplib::Client c("127.0.0.1", dev_->port());
    auto seeded = c.Get("/__dev/subscription");
    ASSERT_TRUE(seeded);
    const std::string body = nlohmann::json::parse(seeded->body).value("body", "") +
                             "x-standin:\n  tools-dir: \"" + mac_->tools.string() + "\"\n";
    auto set =
        c.Post("/__dev/subscription", nlohmann::json{{"body", body}}.dump(), "application/json");
    ASSERT_TRUE(set && set->status == 204);
  }

  // The helper installed behind the stand-in prompt, which serves only a simulated Mac that no
  // one but root can change. Afterwards the console user may change it (the program runs
  // networksetup as the user), and no more prompts are shown.
  void install_helper() {
    const auto steps = probe("install");
    ASSERT_EQ(steps.at("install").value("ok", false), true) << steps.at("install").dump();
    for (const char* name : {"", "macos-state.json", "macos-state.json.lock"}) {
      (void)!::chown((mac_->tools / name).c_str(), kUser, kGroup);
    }
  }

  std::map<std::string, nlohmann::json> probe(const std::string& what = "road") const {
    const std::string out = run_as_user({mac_->exe.string(),
                                         mac_->data.string(), mac_->sys.string(), dev_->origin(), what},
                                        {{"PATH", "/usr/bin:/bin"},
                                         {"LANG", "C.UTF-8"},
                                         {"HOME", mac_->home.string()},
                                         {"VORLANE_TOOLS_DIR", mac_->tools.string()},
                                         {"VORLANE_TUN_HELPER_SOCKET", mac_->socket.string()}});
    std::map<std::string, nlohmann::json> steps;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) steps[j.value("step", "")] = j;
    }
    return steps;
  }

  std::optional<testing::ReachableRoot> place_;
  std::optional<testing::MacRoot> mac_;
  std::optional<vorla::testing::DevServiceProcess> dev_;
};

TEST_F(ConnectTun, TunModeThroughTheHelperAndTunSwitchedOffUnderIt) {
  ASSERT_NO_FATAL_FAILURE(serve_subscription());
  ASSERT_NO_FATAL_FAILURE(install_helper());
  auto steps = probe();
  const auto status = [&](const char* step) { return steps[step]["status"]; };
  const auto network = [&](const char* step) { return steps[step]["network"]; };

  ASSERT_EQ(status("connect").value("phase", ""), "on") << steps["connect"].dump();
  EXPECT_EQ(status("connect")["message"], "已连接。TUN，流量走 TUN。");
  EXPECT_EQ(network("connect")["proxy"], "系统代理未开启");
  EXPECT_GT(network("connect")["tun_routes"].get<int>(), 0);
  EXPECT_EQ(network("connect")["backup"], false);  // TUN mode writes no system proxy backup
  EXPECT_EQ(status("poll")["phase"], "on") << steps["poll"].dump();
  EXPECT_EQ(steps["mode-tun"]["ok"], true) << steps["mode-tun"].dump();
  EXPECT_GT(steps["mode-tun"]["network"]["tun_routes"].get<int>(), 0);
  EXPECT_EQ(status("poll-after-switch")["phase"], "on") << steps["poll-after-switch"].dump();
  EXPECT_EQ(steps["mode-rule"]["ok"], true) << steps["mode-rule"].dump();
  EXPECT_EQ(steps["mode-rule"]["network"]["proxy"], "127.0.0.1:7899");
  EXPECT_EQ(steps["mode-rule"]["network"]["tun_routes"], 0);
  EXPECT_EQ(status("poll-rule")["phase"], "on") << steps["poll-rule"].dump();

  EXPECT_EQ(status("disconnect")["phase"], "off") << steps["disconnect"].dump();
  EXPECT_EQ(network("disconnect")["proxy"], "系统代理未开启");
  EXPECT_EQ(network("disconnect")["tun_routes"], 0);

  ASSERT_EQ(status("connect-again")["phase"], "on") << steps["connect-again"].dump();
  EXPECT_EQ(status("poll-tun-off")["phase"], "failed") << steps["poll-tun-off"].dump();
  EXPECT_EQ(status("poll-tun-off")["message"], "TUN 已关闭，不能保持已连接。内核已停止。");
  EXPECT_EQ(network("poll-tun-off")["tun_routes"], 0);
  EXPECT_EQ(status("after")["phase"], "off");
}

}  // namespace
}  // namespace vorla::desktop
