// The command harness as a whole program against the dev service, in both of its modes, at the
// moments its end meets work still running:
//   - one-shot `login`, whose prefetch is still fetching the subscription when the answer is out:
//     one that finishes within the end's grace leaves its whole cache, one that does not is left
//     behind and the program still ends at once with the call's status;
//   - line mode whose input ends while slow service calls are in flight: every call is answered
//     once, with its command's shape, before the program ends.
// In the ThreadSanitizer build the harness is instrumented: any report fails the road.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <sstream>

#include "base/white_space.hpp"
#include "harness_road.hpp"

namespace vorla::roads {
namespace {

// What the dev service serves as the demo account's subscription.
std::string served_subscription(const vorla::testing::DevServiceProcess& dev) {
  httplib::Client c("127.0.0.1", dev.port());
  auto res = c.Get("/__dev/subscription?email=demo%40vorlanix.test");
  if (!res || res->status != 200) return "";
  return json::parse(res->body, nullptr, false).value("body", "");
}

class HarnessRoads : public HarnessRoad {};

TEST_F(HarnessRoads, OneShotSignInEndsWhileItsPrefetchRuns) {
  struct Row {
    const char* name;
    int summary_delay_ms;  // how late the prefetch's account summary comes
    bool cache_written;
  } rows[] = {
      // Well within the end's grace: the program waits for the prefetch to write its cache.
      {"prefetch done within the grace", 500, true},
      // Far beyond it: the program ends without it (the limit below is shorter than the delay).
      {"prefetch outliving the grace", 60000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(data());
    dev_->clear_faults();
    dev_->clear_requests();
    // The sign-in asks for the summary itself before it starts the prefetch: its own request
    // takes the first fault, the prefetch's the late one.
    ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"}, {"mode", "delay"}, {"ms", 0}}));
    ASSERT_TRUE(dev_->arm_fault(
        {{"path", "/user/getSubscribe"}, {"mode", "delay"}, {"ms", row.summary_delay_ms}}));

    auto run = one_shot("login", demo_login(), 30s);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_EQ(sanitizer_report(run->err), "") << run->err;
    const json reply = json::parse(run->out, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply.value("ok", false)) << run->out;
    EXPECT_TRUE(fs::exists(data() / "session.json"));
    // The prefetch had started: its summary request reached the service after the sign-in's.
    EXPECT_EQ(requests_of("/user/getSubscribe"), 2u);

    const fs::path cache = data() / "subscribe-cache.yaml";
    if (row.cache_written) {
      ASSERT_TRUE(fs::exists(cache));
      EXPECT_EQ(testsupport::read_file(cache),
                std::string(trim_white_space(served_subscription(*dev_))));
    } else {
      EXPECT_FALSE(fs::exists(cache));
    }
    for (const auto& entry : fs::directory_iterator(data())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << "a temporary file is left: " << entry.path();
    }
  }
}

// One call of the in-flight mix: the keys its reply has, or the text it is rejected with.
struct InFlight {
  const char* command;
  json args;
  std::vector<const char*> keys;
  const char* rejection = nullptr;
};

TEST_F(HarnessRoads, EndOfInputWithSlowCallsInFlightAnswersEveryCallOnce) {
  auto signed_in = one_shot("login", demo_login(), 30s);
  ASSERT_TRUE(signed_in) << signed_in.error();
  ASSERT_EQ(signed_in->status, 0) << signed_in->err;

  // Every service call of the next run comes late; the start-up's own prefetch as well.
  for (const char* path : {"/user/plan/fetch", "/user/notice/fetch", "/user/ticket/fetch",
                           "/user/order/fetch", "/user/getSubscribe"}) {
    ASSERT_TRUE(dev_->arm_fault({{"path", path}, {"mode", "delay"}, {"ms", 1500}, {"count", 2}}));
  }
  const std::vector<const char*> frame = {"ok", "relogin", "message"};
  auto with = [&](std::vector<const char*> more) {
    std::vector<const char*> keys = frame;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  const InFlight mix[] = {
      {"load_plans", json::object(), with({"plans"})},
      {"load_notices",
       {{"today", "2026-12-26"}, {"sessionHidden", json::array()}},
       {"ok", "items", "dismissed", "snoozes", "bannerId", "modalId"}},
      {"load_tickets", json::object(), with({"tickets"})},
      {"load_orders", json::object(), with({"orders"})},
      {"refresh_home", json::object(), with({"email", "plan", "traffic"})},
      {"load_plans", json::object(), with({"plans"})},
      {"load_prefs", json::object(), {"apiBase", "loggedIn", "email"}},
      {"nope", json::object(), {}, "Command nope not found"},
  };
  std::string input;
  for (const auto& call : mix) input += std::string(call.command) + " " + call.args.dump() + "\n";

  auto run = testsupport::TestProcess::run_to_end(
      {.argv = {kHarness, "--data-dir", data().string()}, .env = env()}, 60s, input);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, 0) << run->err;
  EXPECT_EQ(sanitizer_report(run->err), "") << run->err;

  std::map<int, int> answers;  // input line -> answer lines naming it
  std::istringstream lines(run->out);
  for (std::string text; std::getline(lines, text);) {
    const json a = json::parse(text, nullptr, false);
    ASSERT_TRUE(a.is_object()) << text;
    const int line = a.value("line", 0);
    ASSERT_TRUE(line >= 1 && line <= static_cast<int>(std::size(mix))) << text;
    ++answers[line];
    const InFlight& call = mix[line - 1];
    SCOPED_TRACE(call.command);
    EXPECT_EQ(a.value("command", ""), call.command);
    if (call.rejection != nullptr) {
      EXPECT_EQ(a.value("ok", true), false) << text;
      EXPECT_EQ(a.value("error", ""), call.rejection);
      continue;
    }
    ASSERT_EQ(a.value("ok", false), true) << text;
    ASSERT_TRUE(a["value"].is_object()) << text;
    for (const char* key : call.keys) EXPECT_TRUE(a["value"].contains(key)) << key << ": " << text;
    if (a["value"].contains("ok")) {
      EXPECT_EQ(a["value"]["ok"], true) << text;  // late, not failed
    }
  }
  for (int line = 1; line <= static_cast<int>(std::size(mix)); ++line) {
    EXPECT_EQ(answers[line], 1) << "line " << line << " (" << mix[line - 1].command << ")";
  }
  // The slow calls reached the service and were still open when the input ended.
  EXPECT_EQ(requests_of("/user/plan/fetch"), 2u);
  EXPECT_GE(requests_of("/user/getSubscribe"), 1u);
}

}  // namespace
}  // namespace vorla::roads
