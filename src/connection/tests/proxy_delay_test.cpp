// The delay test: the controller's answers as a table, the request's path, and the whole test
// against the stand-in kernel fetching a connectivity check of the test's own.
#include "desktop/connection/proxy_delay.hpp"

#include <gtest/gtest.h>

#include "loopback_http.hpp"
#include "recorded_kernel.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

TEST(DelayAnswer, MapsStatusAndBodyToTheReply) {
  struct Row {
    const char* name;
    std::uint16_t status;
    const char* body;
    DelayReply want;
  };
  const auto failed = [](const char* m) { return DelayReply{false, std::nullopt, m}; };
  // With status 200 only a positive integer is a delay: 0, -5 and 12.5 all fail. 408 and 504 mean
  // a timeout whatever the body says, so the message "x" is not shown. Other statuses show the
  // controller's message with its blanks trimmed, or the status number when that leaves nothing.
  const Row rows[] = {
      {"a delay", 200, R"({"delay":123})", {true, 123, "123 ms"}},
      {"zero", 200, R"({"delay":0})", failed("测试失败。")},
      {"negative", 200, R"({"delay":-5})", failed("测试失败。")},
      {"not an integer", 200, R"({"delay":12.5})", failed("测试失败。")},
      {"no JSON", 200, "ok", failed("测试失败。")},
      {"408", 408, R"({"message":"x"})", failed("超时。")},
      {"504", 504, "", failed("超时。")},
      {"503 with a message", 503, R"({"message":"  An error occurred in the delay test \n"})",
       failed("An error occurred in the delay test")},
      {"503 with a blank message", 503, R"({"message":"  "})", failed("测试失败（HTTP 503）。")},
      {"503 without JSON", 503, "<html>", failed("测试失败（HTTP 503）。")},
      {"404 of an unknown node", 404, R"({"message":"Resource not found"})",
       failed("Resource not found")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(delay_reply_of(row.status, row.body), row.want);
  }
}

TEST(DelayAnswer, ReplyKeepsItsKeysAndNullDelayOnFailure) {
  // The comparison is of the exact text, so the order of the keys counts too, and a failed test
  // writes "delayMs" as null and does not drop the key.
  EXPECT_EQ(delay_reply_json({true, 7, "7 ms"}).dump(),
            R"({"ok":true,"delayMs":7,"message":"7 ms"})");
  EXPECT_EQ(delay_reply_json({false, std::nullopt, "超时。"}).dump(),
            R"({"ok":false,"delayMs":null,"message":"超时。"})");
}

TEST(DelayAnswer, NameAndCheckAddressArePercentEncodedByteForByte) {
  // A space becomes %20, not "+", and 香 becomes its three UTF-8 bytes, %E9%A6%99. The ":" and "/"
  // of the check address are encoded as well, so it stays a single query value ahead of
  // "&timeout".
  EXPECT_EQ(delay_path("HK 01 香", "https://c.test/generate_204"),
            "/proxies/HK%2001%20%E9%A6%99/delay?url=https%3A%2F%2Fc.test%2Fgenerate_204"
            "&timeout=5000&expected=204");
}

class ProxyDelay : public testing::RecordedKernel {};

TEST_F(ProxyDelay, MeasuresThroughTheKernelOrSaysWhyNot) {
  testing::LoopbackHttp check(testing::LoopbackHttp::json(204, ""));
  const std::string url = check.url("/generate_204");
  EXPECT_EQ(test_proxy_delay(state_, "DIRECT", url).message, "请先连接后再测延迟。");
  // No kernel is recorded yet, still the blank name gets its own text, so the name is checked
  // before the connection.
  EXPECT_EQ(test_proxy_delay(state_, "  ", url).message, "没有要测的节点。");

  ASSERT_NO_FATAL_FAILURE(start("rule"));
  const DelayReply ok = test_proxy_delay(state_, " DIRECT ", url);
  EXPECT_TRUE(ok.ok) << ok.message;
  ASSERT_TRUE(ok.delay_ms);
  EXPECT_EQ(ok.message, std::to_string(*ok.delay_ms) + " ms");
  // A single request shows that the measurement really went out to the check address, and that the
  // two refused calls above sent nothing there.
  EXPECT_EQ(check.requests(), 1);
  EXPECT_EQ(test_proxy_delay(state_, "no such node", url),
            (DelayReply{false, std::nullopt, "Resource not found"}));

  kill_kernel();
  // The end of the process may be noticed only after a moment, so the test asks again until the
  // answer is the same as without a connection.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return test_proxy_delay(state_, "DIRECT", url).message == "请先连接后再测延迟。"; },
      10s, 10ms));
}

TEST_F(ProxyDelay, AControllerThatIsGoneSaysTheKernelDoesNotAnswer) {
  state_.update([](KernelState& k) {
    k.running_kernel = std::make_shared<RunningKernel>();
    k.running_kernel->controller = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
    // The recorded process is the test itself, which is certainly alive, while nothing listens on
    // the controller's port. That separates a kernel that does not answer from one that has
    // exited, which gets the shorter text in the test above.
    k.running_kernel->launch = HelperRun{static_cast<std::uint32_t>(::getpid())};
  });
  EXPECT_EQ(test_proxy_delay(state_, "HK", "https://c.test/generate_204").message,
            "内核没有响应。请先连接后再测延迟。");
}

}  // namespace
}  // namespace vorla::desktop
