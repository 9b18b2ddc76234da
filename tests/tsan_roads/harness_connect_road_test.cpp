// The user's road through one line-mode run of the command harness: sign in, refresh, connect in
// rule mode on the program's fixed ports, the status, disconnect and sign out, then the end of
// input. The test moves into a network namespace of its own (the fixed ports are its own; the
// suite also takes the fixed-port lock), with the stand-in kernel and a simulated Mac of its own.
// In the ThreadSanitizer build the harness is instrumented: any report fails the road.
#include <gtest/gtest.h>

#include "harness_road.hpp"
#include "own_network.hpp"
#include "standin/macos_state.hpp"

namespace vorla::roads {
namespace {

class HarnessConnectRoad : public HarnessRoad {
 protected:
  void SetUp() override {
    // Before the dev service starts, so that it listens inside the namespace too.
    if (const std::string why = desktop::testing::enter_own_network(); !why.empty()) {
      GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    HarnessRoad::SetUp();
  }

  // The proxies in effect on every service: "Wi-Fi web 127.0.0.1:7899", "Wi-Fi socks off", ...
  // (a switched-off proxy's server does not matter).
  std::vector<std::string> proxies() const {
    auto state = tools_->state().read();
    EXPECT_TRUE(state) << state.error();
    std::vector<std::string> out;
    for (const auto& s : state ? state->services : std::vector<macos_standin::NetworkService>{}) {
      for (const auto& [kind, p] : {std::pair{"web", s.web}, std::pair{"secure", s.secure_web},
                                    std::pair{"socks", s.socks}}) {
        out.push_back(s.name + " " + kind + " " +
                      (p.enabled ? p.server + ":" + std::to_string(p.port) : std::string("off")));
      }
    }
    return out;
  }
};

TEST_F(HarnessConnectRoad, SignInRefreshConnectStatusDisconnectSignOutThenEndOfInput) {
  const auto proxies_before = proxies();
  LineRun run(data(), env(), err_file());
  ASSERT_TRUE(run.started());

  EXPECT_EQ(run.value("login", demo_login()).value("ok", false), true);
  const json home = run.value("refresh_home");
  EXPECT_EQ(home.value("ok", false), true) << home.dump();
  EXPECT_EQ(home.value("email", ""), "demo@vorlanix.test");

  const json on = run.value("connect_kernel", {{"mode", "rule"}, {"nodeName", ""}});
  ASSERT_EQ(on.value("phase", ""), "on") << on.dump() << "\n" << program_err();
  EXPECT_NE(proxies(), proxies_before) << "no service got the system proxy";
  const json status = run.value("kernel_status");
  EXPECT_EQ(status.value("phase", ""), "on") << status.dump();
  EXPECT_EQ(status["connectedAtMs"], on["connectedAtMs"]);

  const json off = run.value("disconnect_kernel");
  EXPECT_EQ(off.value("phase", ""), "off") << off.dump();
  EXPECT_EQ(proxies(), proxies_before);
  const json prefs = run.value("logout");
  EXPECT_EQ(prefs.value("loggedIn", true), false) << prefs.dump();

  EXPECT_EQ(run.finish(30s), std::optional<int>(0)) << program_err();
  EXPECT_EQ(sanitizer_report(program_err()), "") << program_err();
  EXPECT_FALSE(fs::exists(data() / "session.json"));
  EXPECT_EQ(proxies(), proxies_before);
}

}  // namespace
}  // namespace vorla::roads
