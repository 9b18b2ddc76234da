// The account summary, the subscription download and the passport calls against a real devservice
// process over loopback sockets.
#include "client/subscribe.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "client/account.hpp"
#include "client/security.hpp"
#include "dev_service_process.hpp"

namespace vorla {
namespace {

using testing::DevServiceProcess;

// Starts a devservice process for each test and logs in to it, so a test body begins with a
// running service and a valid session. gtest skips the body after a fatal failure in SetUp, which
// is why the tests may dereference dev_ without asking whether it is set.
class SubscribeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevServiceProcess::start();
    ASSERT_TRUE(started) << started.error();
    dev_.emplace(std::move(started).value());
    // The address is typed with spaces around it and the login must still succeed; the summary
    // test then sees the address without them.
    ClientResult<LoginAnswer> answer =
        passport_login(dev_->api_base(), std::nullopt, " demo@vorlanix.test ", "demo-pass-1");
    ASSERT_TRUE(answer) << client_error_message(answer.error()).message;
    auth_ = {answer->auth_data, answer->token};
  }

  std::optional<DevServiceProcess> dev_;
  SessionAuth auth_;
};

TEST_F(SubscribeRoad, SummaryAndItsSubscription) {
  ClientResult<SubscribeInfo> info = get_subscribe(
      dev_->api_base(), security_config_from_env(dev_->api_base()), auth_, std::nullopt);
  ASSERT_TRUE(info) << client_error_message(info.error()).message;
  EXPECT_EQ(info->email, "demo@vorlanix.test");
  EXPECT_EQ(info->plan, "Dev 套餐");
  EXPECT_EQ(info->reset_day, "12 天");
  ASSERT_TRUE(info->subscribe_url.starts_with(dev_->origin() + "/__sub/")) << info->subscribe_url;
  // back() is the newest request the service recorded, so it is read here, before the download
  // below reaches the same service.
  const nlohmann::json sent = dev_->requests().back();
  EXPECT_EQ(sent["headers"]["authorization"], auth_.auth_data);
  EXPECT_EQ(sent["headers"]["user-agent"], "Vorlanix/0.1.0");

  ClientResult<std::string> yaml =
      fetch_subscription_content(" " + info->subscribe_url + " ", std::nullopt);
  ASSERT_TRUE(yaml) << client_error_message(yaml.error()).message;
  EXPECT_TRUE(yaml->starts_with("proxies:\n")) << *yaml;
  EXPECT_TRUE(yaml->ends_with("MATCH,节点选择")) << "trimmed as served";

  // The same content served as base64 must come back decoded. The plain answer is trimmed and the
  // decoded one is not, so the two differ by exactly one final newline.
  ClientResult<std::string> decoded =
      fetch_subscription_content(info->subscribe_url + "?b64=1", std::nullopt);
  ASSERT_TRUE(decoded) << client_error_message(decoded.error()).message;
  EXPECT_EQ(*decoded, *yaml + "\n");
}

TEST_F(SubscribeRoad, RefusedSummariesAreCleaned) {
  // The refusal echoes this session's auth data, the service address and the token, so the body is
  // put together at run time. The message must keep its other words, with [redacted] for both
  // credentials and [url] for the address.
  ASSERT_TRUE(
      dev_->arm_fault({{"path", "/user/getSubscribe"},
                       {"mode", "reply"},
                       {"status", 500},
                       {"body", R"({"message":"bad )" + auth_.auth_data + " at " + dev_->origin() +
                                    "/x token " + auth_.token + R"("})"}}));
  ClientResult<SubscribeInfo> info = get_subscribe(
      dev_->api_base(), security_config_from_env(dev_->api_base()), auth_, std::nullopt);
  ASSERT_FALSE(info);
  ASSERT_EQ(info.error().kind(), ClientErrorKind::Api);
  EXPECT_EQ(info.error().api_info().message, "HTTP 500：bad [redacted] at [url] token [redacted]");

  // A 401 must set relogin, which tells the caller that the session itself is no longer accepted.
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"},
                               {"mode", "reply"},
                               {"status", 401},
                               {"body", R"({"message":"expired"})"}}));
  info = get_subscribe(dev_->api_base(), security_config_from_env(dev_->api_base()), auth_,
                       std::nullopt);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().api_info().relogin);

  // Emptying the record first lets the last check prove that auth data of the wrong form is
  // refused before a request goes out.
  dev_->clear_requests();
  info = get_subscribe(dev_->api_base(), security_config_from_env(dev_->api_base()),
                       {"no-bearer", ""}, std::nullopt);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), ClientErrorKind::InvalidAuthData);
  EXPECT_TRUE(dev_->requests().empty());
}

TEST_F(SubscribeRoad, SubscriptionHostRefusalsAndUnusableBodies) {
  // 16 bytes arrive whole but are no subscription, hence UndecodableContent, while 9000000 bytes
  // run over the size cap and count as an Api error. The unavailable column is compared for Api
  // rows alone.
  struct Row {
    const char* name;
    std::string url;
    ClientErrorKind kind;
    bool unavailable;
  } rows[] = {
      {"token is error", dev_->origin() + "/__sub/00", ClientErrorKind::Api, true},
      {"other refusal", dev_->origin() + "/__dev/nothing-here", ClientErrorKind::Api, false},
      {"not a subscription", dev_->origin() + "/__dev/bytes?n=16",
       ClientErrorKind::UndecodableContent, false},
      {"above the cap", dev_->origin() + "/__dev/bytes?n=9000000", ClientErrorKind::Api, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientResult<std::string> r = fetch_subscription_content(row.url, std::nullopt);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), row.kind) << client_error_kind_name(r.error().kind());
    if (row.kind == ClientErrorKind::Api) {
      EXPECT_EQ(r.error().api_info().subscription_unavailable, row.unavailable);
      EXPECT_EQ(r.error().api_info().message.find("127.0.0.1"), std::string::npos);
    }
  }
}

TEST_F(SubscribeRoad, PassportErrorsNeverShowThePassword) {
  ClientResult<LoginAnswer> wrong =
      passport_login(dev_->api_base(), std::nullopt, "demo@vorlanix.test", "secret-typed-pw");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().api_info().message, "HTTP 400：邮箱或密码错误");

  // Here the service itself repeats the typed password, so the client has to blank it out of the
  // server's message.
  ASSERT_TRUE(dev_->arm_fault({{"path", "/passport/auth/login"},
                               {"mode", "reply"},
                               {"status", 500},
                               {"body", R"({"message":"echo secret-typed-pw"})"}}));
  wrong = passport_login(dev_->api_base(), std::nullopt, "demo@vorlanix.test", "secret-typed-pw");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().api_info().message, "HTTP 500：echo [redacted]");

  ASSERT_TRUE(dev_->arm_fault({{"path", "/passport/auth/register"},
                               {"mode", "reply"},
                               {"status", 500},
                               {"body", R"({"message":"code 424242 pw p-w-1"})"}}));
  // The code is passed with spaces around it while the service echoes it bare: blanking must look
  // for the trimmed 424242, or the code would stay readable.
  ClientResult<LoginAnswer> reg = passport_register(
      dev_->api_base(), std::nullopt, "x@vorlanix.test", "p-w-1", " 424242 ", std::nullopt);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().api_info().message, "HTTP 500：code [redacted] pw [redacted]");
}

}  // namespace
}  // namespace vorla
