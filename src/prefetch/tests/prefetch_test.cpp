// The prefetch in-process against a real dev service, on real files: it fills the cache and wakes
// the connect command's wait; a sign-out or a new sign-in while it runs makes it drop its result;
// a failing fetch ends it without a subscription and leaves an older cache alone.
#include "desktop/prefetch/prefetch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account_dev_service.hpp"
#include "base/white_space.hpp"
#include "client/account.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/app/hooks.hpp"
#include "desktop/prefetch/subscription_cache.hpp"
#include "private_tools.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kDemoEmail = "demo@vorlanix.test";
constexpr const char* kDemoPassword = "demo-pass-1";
// Subscriptions as a test would serve them; the second differs so a late write shows.
constexpr const char* kFirstBody =
    "proxies:\n  - {name: \"香港 01\", type: ss, server: 127.0.0.1, port: 17001}\n"
    "x-standin:\n  slow-start-ms: 50\n";
constexpr const char* kSecondBody =
    "proxies:\n  - {name: \"日本 01\", type: socks5, server: 127.0.0.1, port: 17002}\n";

// A body as the content fetch returns it: trimmed.
std::string served(const char* body) { return std::string(trim_white_space(body)); }

TEST(Prefetch, SignedOutStartsNothing) {
  testing::TempDir tmp;
  AppState state(tmp.path(), std::nullopt);
  start_prefetch(state);
  EXPECT_EQ(state.prefetch->get().task, nullptr);
  EXPECT_EQ(state.prefetch->get().generation, 0u);
  EXPECT_EQ(cached_or_prefetched_subscription(state), std::nullopt);
}

class PrefetchRoad : public testing::AccountDevService {
 protected:
  void SetUp() override {
    AccountDevService::SetUp();
    if (HasFatalFailure()) return;
    state_ = std::make_unique<AppState>(data_, signed_in());
  }

  // A fresh sign-in of the demo account at the dev service.
  Session signed_in() {
    ClientResult<LoginAnswer> answer =
        passport_login(dev_->api_base(), std::nullopt, kDemoEmail, kDemoPassword);
    EXPECT_TRUE(answer);
    Session s;
    s.api_base = dev_->api_base();
    s.email = kDemoEmail;
    if (answer) {
      s.auth_data = answer->auth_data;
      s.token = answer->token;
    }
    return s;
  }

  void serve(const std::string& body, int status = 200) {
    control("/__dev/subscription", {{"email", kDemoEmail}, {"body", body}, {"status", status}});
  }
  // The next account summary answers only after `ms`.
  void delay_next_summary(int ms) {
    ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"}, {"mode", "delay"}, {"ms", ms}}));
  }
  // Until the service has seen `n` summary requests since the last clear, so that an armed fault
  // is known to have gone to the prefetch and not to a later request.
  void wait_for_summaries(std::size_t n) const {
    (void)testsupport::eventually([&] { return summaries() >= n; }, 10s, 10ms);
    ASSERT_GE(summaries(), n);
  }
  std::shared_ptr<PrefetchTask> current_task() const { return state_->prefetch->get().task; }
  std::size_t summaries() const { return requests_of("/user/getSubscribe").size(); }

  // Waits for the task's end through its own wake-up, as a waiter does.
  static void wait_done(const PrefetchTask& task) {
    for (int i = 0; i < 200 && !task.is_done(); ++i) {
      const WakeUp::Ticket t = task.wake_up.register_waiter();
      if (!task.is_done()) task.wake_up.wait(t, 100ms);
    }
    ASSERT_TRUE(task.is_done());
  }

  // What a sign-out does to the slot and the session (the files are the shell's).
  void sign_out() {
    state_->prefetch->update([](PrefetchSlot& slot) { ++slot.generation; });
    state_->session.exchange(std::nullopt);
  }

  // The sign-in road itself: refresh, store, raise the generation, start the prefetch.
  void sign_in_again() {
    const Session s = signed_in();
    HomeReply reply = set_up_session(*state_, LoginAnswer{s.auth_data, s.token, false},
                                     dev_->api_base(), kDemoEmail, "登录成功。", &start_prefetch);
    ASSERT_TRUE(reply.ok) << reply.message;
  }

  testing::PrivateTools tools_;  // no system proxy: the prefetch goes direct
  std::unique_ptr<AppState> state_;
};

TEST_F(PrefetchRoad, FillsTheCacheAndWakesTheWaiter) {
  serve(std::string("\n") + kFirstBody + "\n");
  delay_next_summary(300);  // the wait must find the prefetch still running
  dev_->clear_requests();
  start_prefetch(*state_);
  const std::shared_ptr<PrefetchTask> task = current_task();
  ASSERT_NE(task, nullptr);
  start_prefetch(*state_);  // the same session: the running task serves it
  EXPECT_EQ(current_task(), task);
  EXPECT_EQ(running_prefetch(*state_->prefetch), task);

  // Trimmed as the content fetch returns it.
  EXPECT_EQ(cached_or_prefetched_subscription(*state_), served(kFirstBody));
  wait_done(*task);
  EXPECT_EQ(summaries(), 1u);
  EXPECT_EQ(testing::read_text_file(data_ / "subscribe-cache.yaml"),
            *read_subscription_cache(data_));
  EXPECT_EQ(vorla::testsupport::mode_of(data_ / "subscribe-cache.yaml"), 0600u);
  EXPECT_EQ(running_prefetch(*state_->prefetch), nullptr);
  EXPECT_EQ(state_->session.get()->email, kDemoEmail);  // the prefetch changes nothing else
}

TEST_F(PrefetchRoad, SupersededPrefetchDropsItsResult) {
  struct Row {
    const char* name;
    bool signs_out_first;
  } rows[] = {{"sign-out, then a sign-in", true}, {"a new sign-in", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(data_ / "subscribe-cache.yaml");
    serve(kFirstBody);
    delay_next_summary(800);
    dev_->clear_requests();
    start_prefetch(*state_);
    const std::shared_ptr<PrefetchTask> stale = current_task();
    ASSERT_NE(stale, nullptr);
    wait_for_summaries(1);
    if (row.signs_out_first) {
      sign_out();
      EXPECT_EQ(running_prefetch(*state_->prefetch), nullptr);
      // Nothing of the current session to wait for: a connect would fetch at once.
      EXPECT_EQ(cached_or_prefetched_subscription(*state_), std::nullopt);
    }
    sign_in_again();
    const std::shared_ptr<PrefetchTask> fresh = current_task();
    ASSERT_NE(fresh, stale);  // started at once: the stale task is not waited for
    EXPECT_EQ(fresh->generation, state_->prefetch->get().generation);
    EXPECT_EQ(cached_or_prefetched_subscription(*state_), served(kFirstBody));

    serve(kSecondBody);  // what the stale task fetches once its summary arrives
    wait_done(*stale);
    EXPECT_EQ(read_subscription_cache(data_), served(kFirstBody));
  }
}

TEST_F(PrefetchRoad, FailingFetchEndsWithoutASubscription) {
  struct Row {
    const char* name;
    json fault;         // armed for the summary, when not null
    json subscription;  // served instead of the seeded one, when not null
    bool revoke = false;
    std::string api_base;
  } rows[] = {
      {"API base that does not normalise", nullptr, nullptr, false, "ftp://127.0.0.1"},
      {"summary refused",
       {{"mode", "reply"}, {"status", 500}, {"body", R"({"message":"down"})"}},
       nullptr,
       false,
       ""},
      {"blank subscribe URL",
       {{"mode", "reply"},
        {"status", 200},
        {"body",
         R"({"status":"success","data":{"subscribe_url":"  ","email":"demo@vorlanix.test"}})"}},
       nullptr,
       false,
       ""},
      {"subscription unavailable",
       nullptr,
       {{"body", "token is error"}, {"status", 403}},
       false,
       ""},
      {"not a subscription",
       nullptr,
       {{"body", "hello, not a subscription"}, {"status", 200}},
       false,
       ""},
      {"sign-in no longer valid", nullptr, nullptr, true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    control_->Delete("/__dev/subscription");
    dev_->clear_faults();
    Session session = signed_in();
    if (!row.api_base.empty()) session.api_base = row.api_base;
    if (!row.fault.is_null()) {
      json f = row.fault;
      f["path"] = "/user/getSubscribe";
      f["count"] = -1;
      ASSERT_TRUE(dev_->arm_fault(f));
    }
    if (!row.subscription.is_null()) serve(row.subscription["body"], row.subscription["status"]);
    if (row.revoke) {
      ASSERT_EQ(control_->Delete("/__dev/sessions")->status, 204);
    }

    // No cache yet: the waiter is woken by the task's end and finds nothing.
    testing::TempDir fresh;
    AppState state(fresh / "data", session);
    start_prefetch(state);
    const std::shared_ptr<PrefetchTask> task = state.prefetch->get().task;
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(cached_or_prefetched_subscription(state), std::nullopt);
    EXPECT_TRUE(task->is_done());
    EXPECT_FALSE(fs::exists(fresh / "data/subscribe-cache.yaml"));
    EXPECT_TRUE(state.session.get().has_value());  // no sign-out on the prefetch's word

    // An older cache stays as it was.
    ASSERT_TRUE(write_subscription_cache(fresh / "data", "proxies: []\n"));
    auto again = std::make_shared<PrefetchTask>(state.prefetch->get().generation);
    prefetch_subscription(fresh / "data", state.prefetch, again, session);
    EXPECT_TRUE(again->is_done());
    EXPECT_EQ(read_subscription_cache(fresh / "data"), "proxies: []\n");
  }
}

}  // namespace
}  // namespace vorla::desktop
