// The readiness wait against the stand-in kernel as this program's own child: each way a start
// ends (ready, slow, wrong release, sniffing off, TUN failure, TUN in rule mode, early death, the
// mixed port taken or never opened, no controller, no TUN device in TUN mode, a disconnect), with
// the user's sentence, and each kernel then stopped with nothing left: process, port, routes and
// pid files.
#include "desktop/kernel/kernel_readiness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/kernel/kernel_diagnosis.hpp"
#include "desktop/kernel/kernel_launch.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/kernel/leftover_kernels.hpp"
#include "kernel_rig.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::KernelRig;
using testing::PortHolder;
using Clock = std::chrono::steady_clock;

// Give-up times short enough for a table; the program's own are kept by one test below.
constexpr ReadinessLimits kShort{20ms, 50ms, 200ms, 1500ms, 2500ms};

class Readiness : public KernelRig {
 protected:
  struct Ended {
    ReadinessOutcome outcome;
    std::string message;
    Clock::duration took;
  };

  // Launches the stand-in with the configuration written, waits, then stops it as a failed start
  // does and checks that nothing is left.
  Ended launch_and_wait(bool tun, const ReadinessLimits& limits,
                        const std::function<void()>& during = {}) {
    const std::uint64_t offset = kernel_log_size(watched_kernel_log(data(), false, site()));
    auto launched = launch_kernel(paths().binary, paths().config, data(), false, site());
    EXPECT_TRUE(launched.ok()) << (launched ? "" : launched.error());
    if (!launched) return {ReadinessOutcome::Failed, "not launched", {}};
    KernelLaunch launch = std::move(launched).value();
    track(launch);
    ReadinessRequest request{data(), mixed_port(), controller(), kSecret, offset, tun, 0};
    std::jthread side;
    if (during) side = std::jthread(during);
    const auto start = Clock::now();
    const auto ready = wait_kernel_ready(launch, request, kernel_state_, site(), limits);
    const auto took = Clock::now() - start;
    side = {};

    auto stopped = stop_kernel_child(launch, data(), TunOffTarget{controller(), kSecret}, site());
    EXPECT_TRUE(stopped.ok()) << (stopped ? "" : stopped.error());
    EXPECT_FALSE(kernel_alive(launch));
    EXPECT_FALSE(port_in_use(mixed_port(), site().tools));
    EXPECT_EQ(tun_routes(), 0u);
    EXPECT_FALSE(fs::exists(paths().pid_file));
    EXPECT_FALSE(fs::exists(paths().tun_stop));
    return {ready.outcome, ready.message, took};
  }

  std::string log_tail() const { return read_log_tail(paths().log, 0); }

  Guarded<KernelState> kernel_state_;
};

TEST_F(Readiness, EachWayAStartEnds) {
  const std::string port = std::to_string(mixed_port());
  struct Row {
    const char* name;
    std::string extra;      // top-level YAML
    std::string behaviour;  // x-standin lines
    bool mixed = true;
    bool tun = false;
    ReadinessOutcome outcome = ReadinessOutcome::Failed;
    std::string message;  // a message that ends in "…" is compared by its beginning
  } rows[] = {
      {"ready at once", "", "", true, false, ReadinessOutcome::Ready, ""},
      {"slow start", "", "  slow-start-ms: 800\n", true, false, ReadinessOutcome::Ready, ""},
      {"TUN mode with its device up", KernelRig::tun_block(), "", true, true,
       ReadinessOutcome::Ready, ""},
      {"wrong release", "", "  wrong-version: v1.18.0-standin\n", true, false,
       ReadinessOutcome::Failed, "内核版本不是 v1.19.33（v1.18.0-standin）。已停止。"},
      {"sniffing off", "", "  sniffing-off: true\n", true, false, ReadinessOutcome::Failed,
       "流量嗅探没有启用。内核已停止。"},
      {"TUN device fails", KernelRig::tun_block(), "  tun-fail: true\n", true, true,
       ReadinessOutcome::Failed,
       "TUN 没有起来。需要管理员权限。operation not permitted内核已停止，网络未改动。"},
      {"TUN device in rule mode", KernelRig::tun_block(), "", true, false, ReadinessOutcome::Failed,
       "规则或全局模式不应启动 TUN。内核已停止，系统路由未改动。"},
      {"TUN mode without its device", "", "", true, true, ReadinessOutcome::Failed,
       "TUN 没有在限定时间内就绪。内核已停止，网络未改动。"},
      {"early death", "", "  slow-start-ms: 5000\n  die-after-ms: 300\n", true, false,
       ReadinessOutcome::Failed, "内核启动失败。 time=…"},
      {"no controller", "", "  no-controller: true\n", true, false, ReadinessOutcome::Failed,
       "内核没有在限定时间内就绪。 time=…"},
      {"mixed port never opened", "", "", false, false, ReadinessOutcome::Failed,
       "混合端口 127.0.0.1:" + port + " 没有监听。内核已停止。 time=…"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_config(row.extra, row.behaviour, row.mixed);
    const Ended ended = launch_and_wait(row.tun, kShort);
    EXPECT_EQ(to_text(ended.outcome), to_text(row.outcome)) << ended.message;
    if (row.message.ends_with("…")) {
      const std::string start = row.message.substr(0, row.message.size() - std::string("…").size());
      EXPECT_TRUE(ended.message.starts_with(start)) << ended.message;
      // The excerpt is the log's last line as it stood when the wait gave up.
      EXPECT_NE(log_tail().find(ended.message.substr(ended.message.find(" time=") + 1)),
                std::string::npos);
    } else {
      EXPECT_EQ(ended.message, row.message);
    }
  }
}

TEST_F(Readiness, MixedPortTakenByAnotherProgram) {
  PortHolder other(mixed_port());
  ASSERT_TRUE(other.listening());
  write_config();
  auto launched = launch_kernel(paths().binary, paths().config, data(), false, site());
  ASSERT_TRUE(launched.ok()) << launched.error();
  KernelLaunch launch = std::move(launched).value();
  track(launch);
  const auto ready =
      wait_kernel_ready(launch, {data(), mixed_port(), controller(), kSecret, 0, false, 0},
                        kernel_state_, site(), kShort);
  EXPECT_EQ(ready.outcome, ReadinessOutcome::Failed);
  EXPECT_EQ(ready.message,
            "127.0.0.1:" + std::to_string(mixed_port()) + " 已被占用，内核没有绑上。内核已停止。");
  // The other program keeps the port: the stop reports it and leaves that program alone.
  EXPECT_EQ(stop_kernel_child(launch, data(), std::nullopt, site()).error(),
            kernel_port_text(mixed_port()));
  EXPECT_FALSE(kernel_alive(launch));
}

TEST_F(Readiness, LinesBeforeTheOffsetCountForNothing) {
  // An earlier run left a TUN failure and a TUN device in the log: read from the start, either
  // would fail a rule-mode start.
  testsupport::write_file(paths().log,
                          "time=\"old\" msg=\"Start TUN listening error: old\"\n"
                          "time=\"old\" msg=\"[TUN] Tun adapter listening at: x\"\n");
  write_config();
  EXPECT_EQ(launch_and_wait(false, kShort).outcome, ReadinessOutcome::Ready);
  // Appended to, never truncated.
  EXPECT_TRUE(log_tail().starts_with("time=\"old\""));
}

TEST_F(Readiness, ADisconnectCancelsTheWait) {
  write_config("", "  slow-start-ms: 5000\n");
  const Ended ended = launch_and_wait(false, kShort, [this] {
    std::this_thread::sleep_for(300ms);
    kernel_state_.update([](KernelState& k) { ++k.start_generation; });
  });
  EXPECT_EQ(ended.outcome, ReadinessOutcome::Cancelled);
  EXPECT_EQ(ended.message, "");
  EXPECT_LT(ended.took, 2s);
}

TEST_F(Readiness, NoControllerGivesUpAfterTheRealTenSeconds) {
  write_config("", "  no-controller: true\n");
  const Ended ended = launch_and_wait(false, ReadinessLimits{});
  EXPECT_EQ(ended.outcome, ReadinessOutcome::Failed);
  EXPECT_TRUE(ended.message.starts_with("内核没有在限定时间内就绪。 ")) << ended.message;
  EXPECT_GE(ended.took, 10s);
}

}  // namespace
}  // namespace vorla::desktop
