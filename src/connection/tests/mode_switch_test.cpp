// The mode switch against the stand-in kernel recorded as a start records it: the refusals before
// anything changes, a switch between rule and global, leaving TUN live, and a controller that
// refuses, which puts "config.yaml" back as it was.
#include "desktop/connection/mode_switch.hpp"

#include <gtest/gtest.h>

#include "client/kernel_config.hpp"
#include "loopback_http.hpp"
#include "recorded_kernel.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::read_file;
namespace ms = macos_standin;

class ModeSwitch : public testing::RecordedKernel {
 protected:
  Status<std::string> switch_to(const std::string& mode) {
    return set_kernel_mode(state_, data(), mode);
  }
  // The web proxy of the simulated Mac's first service.
  ms::ProxySetting web_proxy() const { return mac().read().value().services.at(0).web; }
};

// The TUN member is left out only for ConnectionMode::Tun. Rule and global send "enable":false
// even when TUN was not on, so the kernel ends without TUN whatever mode it came from.
TEST(ModeSwitchBody, TurnsTunOffUnlessTunIsAsked) {
  EXPECT_EQ(mode_switch_body(ConnectionMode::Global, "global").dump(),
            R"({"mode":"global","tun":{"enable":false}})");
  EXPECT_EQ(mode_switch_body(ConnectionMode::Rule, "rule").dump(), R"({"mode":"rule","tun":{"enable":false}})");
  EXPECT_EQ(mode_switch_body(ConnectionMode::Tun, "rule").dump(), R"({"mode":"rule"})");
}

TEST_F(ModeSwitch, RefusalsChangeNothing) {
  struct Row {
    const char* name;
    const char* recorded;  // "" for no record
    const char* mode;
    const char* message;
  };
  // " direct " is refused with its own text although no kernel is recorded, so that check runs
  // ahead of the one for a connection, and on the trimmed name. The last two rows have a record,
  // so a missing connection cannot be what refuses them.
  const Row rows[] = {
      {"not connected", "", "rule", "内核未连接。"},
      {"direct, before the record is looked at", "", " direct ", "已不再提供直连模式。"},
      {"a mode that names nothing", "rule", "fastest", "未知的代理模式。"},
      {"into TUN from rule", "rule", "tun",
       "TUN 需要重新连接后才会改系统路由。请先断开，再选择 TUN 连接。网络未改动。"},
  };
  testing::LoopbackHttp controller(testing::LoopbackHttp::json(204, ""));
  testsupport::write_file(paths().config, "mode: rule\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a cleared record, so nothing carries over from the row before. A
    // non-empty `recorded` must be a name parse_connection_mode knows, because its result is
    // dereferenced unchecked.
    state_.update([&](KernelState& k) {
      k.running_kernel.reset();
      if (*row.recorded == '\0') return;
      k.running_kernel = std::make_shared<RunningKernel>();
      k.running_kernel->controller = controller.address();
      k.running_kernel->mode = *parse_connection_mode(row.recorded);
    });
    auto done = switch_to(row.mode);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), row.message);
  }
  // One controller, one file and one log serve all the rows, so these checks after the loop cover
  // every refusal at once.
  EXPECT_EQ(controller.requests(), 0);
  EXPECT_EQ(read_file(paths().config), "mode: rule\n");
  EXPECT_TRUE(log_lines("info").empty());
}

TEST_F(ModeSwitch, RuleToGlobalSwitchesTheKernelAndKeepsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(start("rule"));
  // The blanks around the name must be trimmed for this switch to succeed.
  ASSERT_TRUE(switch_to(" global "));
  EXPECT_EQ(controller_json("/configs").value("mode", ""), "global");
  EXPECT_EQ(recorded_mode(), "global");
  EXPECT_EQ(log_lines("info"), std::vector<std::string>{"已切换代理模式：全局。"});
  EXPECT_EQ(web_proxy(), (ms::ProxySetting{true, "127.0.0.1", kMixedPort}));
}

TEST_F(ModeSwitch, LeavingTunTurnsItOffInTheKernelAndItsConfigurationAndSetsTheSystemProxy) {
  ASSERT_NO_FATAL_FAILURE(start("tun", tun_block()));
  // The routes can appear some time after start() returns, so the test waits for them; otherwise
  // it might leave TUN before TUN was fully up.
  ASSERT_TRUE(eventually([&] { return tun_routes() > 0; }, 10s, 10ms));
  // The proxy has to be off here, or the check after the switch would not show that leaving TUN
  // turned it on.
  ASSERT_FALSE(web_proxy().enabled);

  ASSERT_TRUE(switch_to("rule"));
  const nlohmann::json configs = controller_json("/configs");
  // The default is true, so an answer without "enable" fails the check instead of passing as off.
  EXPECT_EQ(configs["tun"].value("enable", true), false);
  EXPECT_EQ(configs.value("mode", ""), "rule");
  auto config = yaml::parse(read_file(paths().config));
  ASSERT_TRUE(config);
  const yaml::Node* tun = config->find("tun");
  ASSERT_NE(tun, nullptr);
  // One key is left: the switch replaces the whole block with "enable: false" and does not edit
  // the one from tun_block() in place. The Bool kind below rules out a quoted "false".
  ASSERT_EQ(tun->size(), 1u);
  EXPECT_EQ(tun->find("enable")->kind(), yaml::Kind::Bool);
  EXPECT_EQ(tun->find("enable")->scalar(), "false");
  EXPECT_EQ(web_proxy(), (ms::ProxySetting{true, "127.0.0.1", kMixedPort}));
  EXPECT_EQ(recorded_mode(), "rule");
  EXPECT_EQ(log_lines("info"), std::vector<std::string>{"已切换代理模式：规则。"});
}

TEST_F(ModeSwitch, TunToTunSendsRuleOnlyAndTouchesNoFile) {
  std::string body;
  testing::LoopbackHttp controller([&body](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.status = 204;
  });
  testsupport::write_file(paths().config, "tun:\n  enable: true\n");
  state_.update([&](KernelState& k) {
    k.running_kernel = std::make_shared<RunningKernel>();
    k.running_kernel->controller = controller.address();
    k.running_kernel->mode = ConnectionMode::Tun;
  });
  // Asking for TUN is accepted here because the record is already in TUN; from rule the same
  // request is refused. The body names no "tun", so the kernel's TUN setting is left alone.
  ASSERT_TRUE(switch_to("tun"));
  EXPECT_EQ(body, R"({"mode":"rule"})");
  EXPECT_EQ(read_file(paths().config), "tun:\n  enable: true\n");
  EXPECT_FALSE(web_proxy().enabled);
}

// Leaving TUN sets the system proxy, whose backup is written first: when that write fails the
// answer is the backup's own text, not a failure of the set.
TEST_F(ModeSwitch, ABackupThatCannotBeWrittenAnswersItsOwnText) {
  testing::LoopbackHttp controller(testing::LoopbackHttp::json(204, ""));
  std::filesystem::remove_all(paths().dir);
  testsupport::write_file(paths().dir, "x");  // a file where the kernel folder should be
  state_.update([&](KernelState& k) {
    k.running_kernel = std::make_shared<RunningKernel>();
    k.running_kernel->controller = controller.address();
    k.running_kernel->mode = ConnectionMode::Tun;
  });
  // The controller accepts every request with 204, so the refusal can only come from the backup.
  // The system proxy stays off because it is set after the backup is written.
  auto done = switch_to("rule");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("无法记录系统代理。")) << done.error();
  EXPECT_FALSE(web_proxy().enabled);
}

TEST_F(ModeSwitch, ARefusingOrSilentControllerPutsTheConfigurationBack) {
  struct Row {
    const char* name;
    int status;  // 0: nothing listens
    std::string message_start;
  };
  const Row rows[] = {
      {"status 500", 500, "代理模式没有下发（HTTP 500）。"},
      {"no controller", 0, "代理模式没有下发。"},
  };
  // The "device" line matters: a successful switch away from TUN reduces the block to "enable"
  // alone, so only a true restore of the earlier text passes the comparison below.
  const std::string earlier = "mode: rule\ntun:\n  enable: true\n  device: utun198\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::write_file(paths().config, earlier);
    testing::LoopbackHttp controller(testing::LoopbackHttp::json(row.status, ""));
    // With status 0 the LoopbackHttp above still runs, but the record points at a free port where
    // nothing listens, so the request fails without any HTTP status.
    const std::string address = row.status
                                    ? controller.address()
                                    : "127.0.0.1:" + std::to_string(testing::free_loopback_port());
    state_.update([&](KernelState& k) {
      k.running_kernel = std::make_shared<RunningKernel>();
      k.running_kernel->controller = address;
      k.running_kernel->mode = ConnectionMode::Tun;
    });
    auto done = switch_to("rule");
    ASSERT_FALSE(done);
    // The two expected starts exclude each other: after the same words one goes on with the HTTP
    // status in brackets and the other with a full stop.
    EXPECT_TRUE(done.error().starts_with(row.message_start)) << done.error();
    EXPECT_EQ(read_file(paths().config), earlier);
    // The record still says TUN, so a refused switch leaves record and configuration in agreement.
    EXPECT_EQ(recorded_mode(), "tun");
  }
  EXPECT_FALSE(web_proxy().enabled);
}

}  // namespace
}  // namespace vorla::desktop
