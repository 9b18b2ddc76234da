// The subscription an account's subscribe URL answers: the seeded one, one a test sets through
// POST /__dev/subscription, and the control's refusals.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dev_crypto.hpp"
#include "dev_service_process.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;
using vorla::testing::DevServiceProcess;

class SubscriptionControl : public ::testing::Test {
 protected:
  // Logs in as the demo account and asks for its subscribe URL, so the tests use the path a real
  // client would be given. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto started = DevServiceProcess::start();
    ASSERT_TRUE(started.ok()) << started.error();
    dev_.emplace(std::move(started).value());
    auto login = client().Post("/api/v1/passport/auth/login",
                               R"({"email":"demo@vorlanix.test","password":"demo-pass-1"})",
                               "application/json");
    ASSERT_TRUE(login && login->status == 200);
    const std::string auth = json::parse(login->body)["data"]["auth_data"];
    // The login's auth_data goes into the header exactly as received.
    auto summary = client().Get("/api/v1/user/getSubscribe", {{"Authorization", auth}});
    ASSERT_TRUE(summary && summary->status == 200);
    const std::string url = json::parse(summary->body)["data"]["subscribe_url"];
    // Only the path is kept, because client() already supplies host and port. A URL without
    // "/__sub/" makes substr throw, which fails the test.
    sub_path_ = url.substr(url.find("/__sub/"));
  }

  httplib::Client client() const { return httplib::Client("127.0.0.1", dev_->port()); }
  // Posts a spec to the control and returns the HTTP status, or -1 when no answer came, so callers
  // can compare one number.
  int set(const std::string& spec) {
    auto res = client().Post("/__dev/subscription", spec, "application/json");
    return res ? res->status : -1;
  }

  std::optional<DevServiceProcess> dev_;
  std::string sub_path_;
};

TEST_F(SubscriptionControl, SeededSubscriptionPointsAtLoopback) {
  auto res = client().Get(sub_path_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const std::string& body = res->body;
  EXPECT_TRUE(body.starts_with("proxies:\n"));
  EXPECT_NE(body.find("\"🇭🇰 香港 01\""), std::string::npos);
  EXPECT_NE(body.find("proxy-groups:\n"), std::string::npos);
  std::size_t nodes = 0;
  for (std::size_t at = body.find("server: "); at != std::string::npos;
       at = body.find("server: ", at + 1)) {
    ++nodes;
    EXPECT_EQ(body.compare(at, 19, "server: 127.0.0.1, "), 0) << body.substr(at, 40);
  }
  // Without a minimum, a body that lists no servers would pass the loop unchecked.
  EXPECT_GE(nodes, 5u);

  auto shown = client().Get("/__dev/subscription?email=demo@vorlanix.test");
  ASSERT_TRUE(shown && shown->status == 200);
  // The control must report the same text the subscribe URL served; whole objects are compared, so
  // an extra member fails too.
  EXPECT_EQ(json::parse(shown->body),
            json({{"email", "demo@vorlanix.test"}, {"body", body}, {"status", 200}}));
}

TEST_F(SubscriptionControl, ChosenBodyAndStatusUntilReset) {
  const std::string chosen =
      "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\nx-standin:\n  "
      "slow-start-ms: 100\n";
  // The spec names no status either, and the answer below is then 200.
  ASSERT_EQ(set(json({{"body", chosen}}).dump()), 204);  // the demo account by default
  auto res = client().Get(sub_path_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, chosen);
  // With b64=1 the same text comes back in Base64, still under the chosen body.
  EXPECT_EQ(client().Get(sub_path_ + "?b64=1")->body, b64_encode(chosen));

  // A second spec replaces both the body and the status of the first.
  ASSERT_EQ(set(json({{"email", "demo@vorlanix.test"}, {"body", "token is error"}, {"status", 403}})
                    .dump()),
            204);
  res = client().Get(sub_path_);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "token is error");

  // Deleting the choice brings the seeded subscription back; for an unknown account the delete
  // answers 404.
  ASSERT_EQ(client().Delete("/__dev/subscription?email=demo@vorlanix.test")->status, 204);
  EXPECT_TRUE(client().Get(sub_path_)->body.starts_with("proxies:\n  - {name: \"🇭🇰 香港 01\""));
  EXPECT_EQ(client().Delete("/__dev/subscription?email=nobody@vorlanix.test")->status, 404);
}

// A malformed spec gets 400, and a well-formed one for an account that does not exist gets 404.
// The rows run in turn against one server, so a body stored by mistake would show in the last
// check.
TEST_F(SubscriptionControl, Refusals) {
  struct Row {
    const char* name;
    std::string spec;
    int status;
  } rows[] = {
      {"not JSON", "body", 400},
      {"no body", R"({"email":"demo@vorlanix.test"})", 400},
      {"body not a text", R"({"body":1})", 400},
      {"status below 100", R"({"body":"a","status":99})", 400},
      {"status as a text", R"({"body":"a","status":"200"})", 400},
      {"e-mail not a text", R"({"body":"a","email":1})", 400},
      {"unknown account", R"({"body":"a","email":"nobody@vorlanix.test"})", 404},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, since all rows share one EXPECT line.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(set(row.spec), row.status);
  }
  EXPECT_TRUE(client().Get(sub_path_)->body.starts_with("proxies:\n"));  // unchanged
}

}  // namespace
}  // namespace vorla::dev
