// The stand-in with the client's own ports, 7899 and 9090 (the suite holds the fixed-ports lock).
#include <gtest/gtest.h>
#include <signal.h>

#include "kernel_process.hpp"

namespace vorla::kernel_standin::testing {
namespace {

// Waits for both listening lines before calling the controller, since a request sent earlier could
// find no listener. The port and the bearer token in the call must equal the configured controller
// port and secret. SIGTERM must then end the process with code 0 within five seconds.
TEST(KernelStandinFixedPorts, AnnouncesTheClientsMixedPortAndController) {
  KernelDir dir;
  write_empty_tool_state(dir);
  ConfigParts parts;
  parts.mixed_port = "7899";
  parts.controller = "127.0.0.1:9090";
  parts.secret = "0123456789abcdef0123456789abcdef";
  KernelProcess k(dir, config_text(parts, dir));
  ASSERT_TRUE(k.wait_for("Mixed(http+socks) proxy listening at: 127.0.0.1:7899")) << k.log();
  ASSERT_TRUE(k.wait_for("RESTful API listening at: 127.0.0.1:9090")) << k.log();
  const auto v = controller_call(9090, "GET", "/version", "Bearer 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(v.status, 200);
  EXPECT_EQ(v.body, R"({"version":"v1.19.33"})");
  k.send_signal(SIGTERM);
  EXPECT_EQ(k.wait_exit(5s), 0);
}

}  // namespace
}  // namespace vorla::kernel_standin::testing
