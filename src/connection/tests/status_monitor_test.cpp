// The status poll: the readers of the controller's answers and the rates as tables, then one
// poll at a time against the stand-in kernel recorded as a start records it: the on status with
// real traffic, a kernel that died, a stalled controller, TUN switched off, the route guard's
// alarm, and a disconnect while the poll waits.
#include "desktop/connection/status_monitor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "client/http.hpp"
#include "loopback_http.hpp"
#include "recorded_kernel.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
namespace ms = macos_standin;

TEST(ConnectionsAnswer, CountsTotalsMemoryAndConnectionsByTheirFirstChain) {
  struct Row {
    const char* name;
    const char* body;
    std::optional<ConnectionsReading> want;
  };
  // This is valid JSON, 100 arrays deep, so only the depth limit can reject it. The string must
  // outlive `rows`, which keeps a pointer into it.
  const std::string too_deep = std::string(100, '[') + std::string(100, ']');
  // An answer that cannot be parsed gives no reading at all, while valid JSON of the wrong shape
  // gives zeros. In the row on chains only the first entry counts: "HK 01" is the one proxied
  // connection, the two that start with "DIRECT" are direct, and REJECT, REJECT-DROP, an empty or
  // non-text name and a missing chain count as neither. Hence the final 1 and 2.
  const Row rows[] = {
      {"not JSON", "<html>", std::nullopt},
      {"nested past the limit of untrusted input", too_deep.c_str(), std::nullopt},
      {"not an object", "[1,2]", ConnectionsReading{}},
      {"totals and memory", R"({"uploadTotal":3000,"downloadTotal":1000,"memory":42})",
       ConnectionsReading{3000, 1000, 42, 0, 0}},
      {"a float or a negative total is 0", R"({"uploadTotal":1.5,"downloadTotal":-4,"memory":"9"})",
       ConnectionsReading{}},
      {"chains decide",
       R"({"connections":[{"chains":["DIRECT"]},{"chains":["HK 01","节点选择"]},
           {"chains":["REJECT"]},{"chains":["REJECT-DROP"]},{"chains":[""]},{"chains":[7]},
           {"chains":[]},{"id":"x"},"text",{"chains":["DIRECT","x"]}]})",
       ConnectionsReading{0, 0, 0, 1, 2}},
      {"connections not a list", R"({"connections":{"chains":["DIRECT"]}})", ConnectionsReading{}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_connections_answer(row.body), row.want);
  }
}

TEST(ConfigsAnswer, TunIsOnUnlessTheAnswerSaysOff) {
  struct Row {
    const char* body;
    std::optional<bool> want;
  };
  // Only a literal false, as "tun" itself or as its "enable", reads as off. The text "no" or a
  // missing key reads as on, so an odd answer does not take a working connection down; a body that
  // is not JSON gives no state.
  const Row rows[] = {
      {R"({"tun":false})", false},
      {R"({"tun":{"enable":false}})", false},
      {R"({"tun":{"enable":true}})", true},
      {R"({"tun":{"device":"utun198"}})", true},
      {R"({"tun":{"enable":"no"}})", true},
      {R"({})", true},
      {R"([false])", true},
      {"not json", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(tun_state_of_configs(row.body), row.want);
  }
}

TEST(Rates, FromThePreviousSampleOnceFourTenthsOfASecondHavePassed) {
  const auto t0 = std::chrono::steady_clock::time_point(10s);
  const RateSample fresh{0, 0, t0, 0, 0};
  struct Row {
    const char* name;
    RateSample previous;
    std::uint64_t up, down;
    std::chrono::steady_clock::time_point now;
    RateStep want;
  };
  // A rate is the growth of the counter divided by the elapsed seconds: 3000 bytes over 2 s give
  // 1500, and 1000 over 3 s give 333. The last member of `want` tells whether new rates were
  // computed: at 0.2 s, or with a clock behind the sample, it is false and the earlier rates are
  // repeated. A counter that fell from 9000 to 100 must give 0, since the unsigned difference
  // would wrap to a huge number.
  const Row rows[] = {
      {"one second after the start", fresh, 3000, 1000, t0 + 1s, {3000, 1000, true}},
      {"two seconds", fresh, 3000, 1000, t0 + 2s, {1500, 500, true}},
      {"0.2 s later keeps the last rates",
       RateSample{10, 10, t0, 77, 88},
       5000,
       5000,
       t0 + 200ms,
       {77, 88, false}},
      {"counters that went down give 0",
       RateSample{9000, 9000, t0, 5, 5},
       100,
       200,
       t0 + 1s,
       {0, 0, true}},
      {"a clock before the sample", RateSample{0, 0, t0, 1, 2}, 10, 10, t0 - 1s, {1, 2, false}},
      {"truncated towards zero", fresh, 1000, 999, t0 + 3s, {333, 333, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(compute_rates(row.previous, row.up, row.down, row.now), row.want);
  }
}

TEST(ExitMessage, NamesTheCleanUpUnlessItDisconnectedCleanly) {
  // Both disconnect texts that begin with "已断开。" lead to the same fixed sentence, even the one
  // that tells of a failed restore. The third text does not begin so, and is passed on after
  // "内核已退出。".
  EXPECT_EQ(kernel_exit_message("已断开。系统代理已按记录恢复。"),
            "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。");
  EXPECT_EQ(kernel_exit_message("已断开。系统代理恢复失败。x"),
            "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。");
  EXPECT_EQ(kernel_exit_message("TUN 未能关闭。内核进程还在。"),
            "内核已退出。TUN 未能关闭。内核进程还在。");
}

// Connections waiting to be accepted by the IPv4 listener on `port` (its receive queue in
// /proc/net/tcp).
std::size_t waiting_connections(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  char local_port[8];
  // The table writes ports as four upper-case hex digits, so port 8080 is looked for as ":1F90".
  std::snprintf(local_port, sizeof local_port, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // State 0A is a listening socket, for which the receive queue counts connections not yet
    // accepted. The queues field reads "send:receive" in hex, so "00000000:00000001" gives 1.
    if (state == "0A" && local.ends_with(local_port) && queues.find(':') != std::string::npos) {
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

// Each poll() is one direct call of monitor_kernel on the calling thread, with no timer behind it,
// so a test decides exactly when the record is looked at and can change state_ between two polls.
class StatusPoll : public testing::RecordedKernel {
 protected:
  KernelStatus poll() { return monitor_kernel(state_, data(), site()); }
  std::uint16_t controller_port() const {
    const std::string address = controller();
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }

  // Sends `bytes` through the kernel's mixed port (a real transfer) from a loopback server.
  void transfer(std::size_t bytes) {
    testing::LoopbackHttp server([bytes](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(bytes, 'x'), "application/octet-stream");
    });
    HttpLimits limits;
    limits.total_timeout = 5s;
    // The client uses the kernel's mixed port as its proxy, so the bytes pass through the kernel
    // and appear in its totals. The assertions return only from this helper, which is why the
    // caller wraps it in ASSERT_NO_FATAL_FAILURE.
    auto client = build_http_client("http://127.0.0.1:" + std::to_string(mixed_port()), limits);
    ASSERT_TRUE(client);
    HttpRequest request;
    request.url = server.url("/blob");
    auto answer = send_http(client.value(), request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->body.size(), bytes);
  }
};

TEST_F(StatusPoll, WithoutARecordTheAnswerIsOff) {
  // Without a connection the rates and totals are 0, but the connection counts and the memory are
  // null: unknown is kept apart from zero.
  EXPECT_EQ(
      serialize_kernel_status(poll()),
      R"({"ok":true,"relogin":false,"phase":"off","message":"","uploadBps":0,"downloadBps":0,)"
      R"("uploadTotal":0,"downloadTotal":0,"connectedAtMs":0,"proxyConnections":null,)"
      R"("directConnections":null,"memoryBytes":null,"dnsMode":""})");
}

TEST_F(StatusPoll, OnWithTheTrafficOfARealTransferAndRatesOnlyFromAnOldEnoughSample) {
  ASSERT_NO_FATAL_FAILURE(start("rule"));
  ASSERT_NO_FATAL_FAILURE(transfer(200000));
  std::this_thread::sleep_for(450ms);  // the rates need 0.4 s since the recorded sample
  const KernelStatus first = poll();
  EXPECT_EQ(first.phase, KernelPhase::On);
  EXPECT_TRUE(first.ok);
  // This is a lower bound because the kernel's total may hold more than the 200000 bytes of the
  // body.
  EXPECT_GE(first.download_total, 200000u);
  EXPECT_GT(first.upload_total, 0u);
  EXPECT_GT(first.download_bps, 0u);
  ASSERT_TRUE(first.memory_bytes && first.direct_connections && first.proxy_connections);
  EXPECT_GT(*first.memory_bytes, 0u);

  // The first poll stored its totals as the sample.
  EXPECT_EQ(state_.update([](const KernelState& k) { return k.running_kernel->sample_down; }),
            first.download_total);

  // A sample too fresh for rates (here: one the clock has not reached): the stored rates are
  // answered and nothing is stored.
  const auto fresh = std::chrono::steady_clock::now() + 1h;
  state_.update([&](KernelState& k) {
    k.running_kernel->sample_at = fresh;
    k.running_kernel->rate_up = 11;
    k.running_kernel->rate_down = 22;
  });
  const KernelStatus second = poll();
  EXPECT_EQ(second.upload_bps, 11u);
  EXPECT_EQ(second.download_bps, 22u);
  // Had the poll stored a new sample, sample_at would have moved to the present; it must still be
  // the time set above.
  EXPECT_TRUE(state_.update([&](const KernelState& k) {
    return k.running_kernel->sample_at == fresh &&
           k.running_kernel->sample_down == first.download_total;
  }));
}

TEST_F(StatusPoll, AKernelThatDiedIsTakenDownAndReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(start("rule"));
  kill_kernel();
  const KernelStatus status = poll();
  EXPECT_EQ(status.phase, KernelPhase::Failed);
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.message, "内核已退出。TUN 已尝试关闭，系统代理已尝试恢复。");
  EXPECT_FALSE(recorded());
  ASSERT_FALSE(log_lines("error").empty());
  EXPECT_EQ(log_lines("error").back(), status.message);
  EXPECT_FALSE(std::filesystem::exists(proxy_backup_path(data())));  // restored and removed
  // The first poll removed the record along with the kernel, so the next one finds nothing to
  // report and answers off. A caller therefore sees the failure only in the answer that took the
  // connection down.
  EXPECT_EQ(poll().phase, KernelPhase::Off);
}

TEST_F(StatusPoll, AStalledControllerLeavesTheConnectionOnWithUnknownCounts) {
  ASSERT_NO_FATAL_FAILURE(start("rule"));
  // Stopped until the poll has answered: it can only answer by giving up on the controller.
  ASSERT_TRUE(stall_kernel());
  const KernelStatus status = poll();
  // The kernel is resumed before the checks, so a failing one does not leave it stopped.
  resume_kernel();
  EXPECT_EQ(status.phase, KernelPhase::On);
  EXPECT_EQ(status.upload_total, 0u);
  // The counts are missing, not 0. Unlike a kernel that died, one that is alive but silent keeps
  // its record and its On phase.
  EXPECT_FALSE(status.proxy_connections || status.direct_connections || status.memory_bytes);
  EXPECT_TRUE(recorded());
}

TEST_F(StatusPoll, TunSwitchedOffInTheKernelTakesATunConnectionDown) {
  ASSERT_NO_FATAL_FAILURE(start("tun", tun_block()));
  ASSERT_TRUE(eventually([&] { return tun_routes() > 0; }, 10s, 10ms));
  // The snapshot is taken after the routes have appeared, so the record holds the routes of a TUN
  // that is up.
  state_.update([&](KernelState& k) {
    k.running_kernel->routes = std::make_shared<const RouteSnapshot>(snapshot_tun_routes(ConnectionMode::Tun));
  });
  // This poll must answer On first; otherwise the failure below could stem from the set-up and not
  // from the TUN that is switched off next.
  ASSERT_EQ(poll().phase, KernelPhase::On);

  auto client = controller_client(2s);
  HttpRequest patch;
  patch.post = true;
  // The override makes the request a PATCH. It goes straight to the controller and not through the
  // mode switch, so the record still says TUN while the kernel has turned it off, and the next
  // poll has to find the difference.
  patch.method_override = "PATCH";
  patch.url = controller_url(controller(), "/configs");
  patch.headers = {{"Authorization", controller_authorization(kSecret)}};
  patch.body = R"({"tun":{"enable":false}})";
  ASSERT_TRUE(send_http(client.value().http(), patch));

  const KernelStatus status = poll();
  EXPECT_EQ(status.phase, KernelPhase::Failed);
  EXPECT_EQ(status.message, "TUN 已关闭，不能保持已连接。内核已停止。");
  EXPECT_FALSE(recorded());
  EXPECT_EQ(log_lines("error").back(), status.message);
}

TEST_F(StatusPoll, TheRouteGuardsAlarmDisconnectsAndSaysNoOtherProcessWasEnded) {
  ASSERT_NO_FATAL_FAILURE(start("rule"));
  auto changed = mac().update([](ms::MacState& s) {
    // Another address now stands where the connection had set its own mixed port, as if a
    // different program had taken over the system proxy. The status message must name this address
    // and port.
    s.services.at(0).web = {true, "10.9.8.7", 8080};
    return true;
  });
  ASSERT_TRUE(changed);
  const KernelStatus status = poll();
  EXPECT_FALSE(status.ok);
  EXPECT_NE(status.phase, KernelPhase::On);
  EXPECT_TRUE(status.message.starts_with("系统代理已变成 10.9.8.7:8080")) << status.message;
  EXPECT_NE(status.message.find("未结束其它进程。"), std::string::npos);
  EXPECT_FALSE(recorded());
  // The port may be released a little after the poll has answered, hence the wait.
  EXPECT_TRUE(eventually([&] { return !port_in_use(mixed_port(), site().tools); }, 10s, 10ms));
}

TEST_F(StatusPoll, ADisconnectWhileThePollWaitsMakesItAnswerOffAndStoreNothing) {
  ASSERT_NO_FATAL_FAILURE(start("rule"));
  ASSERT_TRUE(stall_kernel());  // "/connections" now waits for its 2 s limit
  // The poll needs its own thread because it blocks on the stopped controller, and the record has
  // to change during that wait.
  auto answer = std::async(std::launch::async, [&] { return poll(); });
  // The poll's request waits in the stopped controller's queue: the poll has taken its copy of
  // the record and waits for the answer.
  EXPECT_TRUE(eventually([&] { return waiting_connections(controller_port()) > 0; }, 10s, 5ms));
  state_.update([](KernelState& k) { ++k.start_generation; });  // as every disconnect does
  // The start generation no longer matches the copy the poll took, so its result belongs to a
  // connection that has ended. It answers off, and must not write into a record that may by now be
  // another connection's.
  const KernelStatus status = answer.get();
  resume_kernel();
  EXPECT_EQ(status, kernel_off_status());
  EXPECT_TRUE(recorded());  // the poll took nothing down
  const auto rate = state_.update([](const KernelState& k) { return k.running_kernel->rate_down; });
  // No rate was stored: the record still has the 0 it held before the poll.
  EXPECT_EQ(rate, 0u);
}

}  // namespace
}  // namespace vorla::desktop
