// The networksetup runs of a rule-mode connect and its disconnect, through the real program, on
// the simulated Mac's two enabled services: one full read of the proxies (the occupancy check's,
// whose six proxy reads may run in any order) that the system-proxy step reuses, then the twelve
// set runs in their fixed order; the disconnect makes exactly the six restore runs. The test runs
// in a network namespace of its own (skipped where none can be made), so the program's fixed
// ports are its own; the suite also takes the fixed-port lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "own_network.hpp"
#include "road_fixture.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;

class ConnectReads : public testing::RoadFixture {
 protected:
  void SetUp() override {
    if (const std::string why = testing::enter_own_network(); !why.empty()) {
      GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    testing::RoadFixture::SetUp();
    if (HasFatalFailure()) return;
    // The sign-in's prefetch has cached the subscription (and made its own read of the proxies).
    ASSERT_TRUE(testsupport::eventually(
        [&] { return fs::exists(data_ / "subscribe-cache.yaml"); }, 10s));
  }

  // The networksetup runs since the last call.
  Calls take_calls() {
    Calls calls;
    auto done = macos_standin::StateFile(tools_dir()).update([&](macos_standin::MacState& s) {
      calls = std::exchange(s.networksetup_calls, {});
      return true;
    });
    EXPECT_TRUE(done.ok()) << done.error();
    return calls;
  }
};

// The runs of one change of every proxy kind of the two services, in the fixed order.
Calls runs_for(const std::vector<std::vector<std::string>>& per_service) {
  Calls out;
  for (const char* service : {"Wi-Fi", "Thunderbolt Bridge"}) {
    for (auto run : per_service) {
      run.insert(run.begin() + 1, service);
      out.push_back(std::move(run));
    }
  }
  return out;
}

TEST_F(ConnectReads, ARuleConnectReadsTheProxiesOnceAndTheDisconnectOnlyRestores) {
  (void)take_calls();
  const nlohmann::json on = call("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  ASSERT_EQ(on.value("phase", ""), "on") << on.dump();

  Calls calls = take_calls();
  ASSERT_EQ(calls.size(), 1u + 6u + 12u) << "one full read and the set runs";
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-listallnetworkservices"}));
  Calls reads(calls.begin() + 1, calls.begin() + 7);
  std::sort(reads.begin(), reads.end());
  Calls want_reads = runs_for({{"-getwebproxy"}, {"-getsecurewebproxy"}, {"-getsocksfirewallproxy"}});
  std::sort(want_reads.begin(), want_reads.end());
  EXPECT_EQ(reads, want_reads);
  EXPECT_EQ(Calls(calls.begin() + 7, calls.end()),
            runs_for({{"-setwebproxy", "127.0.0.1", "7899"},
                      {"-setsecurewebproxy", "127.0.0.1", "7899"},
                      {"-setsocksfirewallproxy", "127.0.0.1", "7899"},
                      {"-setwebproxystate", "on"},
                      {"-setsecurewebproxystate", "on"},
                      {"-setsocksfirewallproxystate", "on"}}));

  const nlohmann::json off = call("disconnect_kernel");
  EXPECT_EQ(off.value("phase", ""), "off") << off.dump();
  EXPECT_EQ(off.value("message", ""), "已断开。系统代理已按记录恢复。");
  // Nothing was set before the connect: each kind is switched off again.
  EXPECT_EQ(take_calls(), runs_for({{"-setwebproxystate", "off"},
                                    {"-setsecurewebproxystate", "off"},
                                    {"-setsocksfirewallproxystate", "off"}}));
}

}  // namespace
}  // namespace vorla::desktop
