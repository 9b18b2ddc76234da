// The account road through the real program: vorlane-invoke (dispatcher, AppState, setup hook,
// task runtime) against a real dev service process, one call at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "account_dev_service.hpp"
#include "desktop/shell/local_files.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Drives the account commands one at a time and checks each step on up to three sides: the JSON
// reply, the request bodies that the dev service recorded, and the files left under data_. The
// fixture's helpers wrap the frequent calls, while control_ reaches the service's own /__dev
// endpoints to read mailed codes or drop sign-ins. State lives in the data directory and in the
// running program, so the steps inside a test depend on their order: a code must be mailed before
// it is used, and a fault must be armed before the call that should meet it.
constexpr const char* kDemoEmail = "demo@vorlanix.test";
constexpr const char* kDemoPassword = "demo-pass-1";

class AccountRoad : public testing::AccountDevService {
 protected:
  // The base SetUp has to run first, because the helpers below rely on the dev_, control_ and
  // data_ it provides.
  void SetUp() override {
    AccountDevService::SetUp();
    restart_program();
  }

  // Passes the bare origin as apiBase, while replies carry the longer dev_->api_base(); each
  // sign-in therefore also exercises the normalising of the base.
  json login(const std::string& email, const std::string& password) {
    return call("login", {{"email", email}, {"password", password}, {"apiBase", dev_->origin()}});
  }

  // The code the dev service last mailed to `email`.
  std::string mailed_code(const std::string& email) {
    // The address goes into the query string unescaped, so a test address must not hold characters
    // such as "&" or "+".
    auto res = control_->Get(("/__dev/email-codes?email=" + email).c_str());
    // A failed lookup gives an empty code, which the size check in the caller turns into a test
    // failure.
    if (!res || res->status != 200) return {};
    return json::parse(res->body).value("code", "");
  }

  // Pads the address with a blank on both sides, so that a caller can look at the recorded request
  // and see that the command trimmed it.
  std::string send_code(const std::string& email) {
    json sent =
        call("send_email_verify", {{"email", " " + email + " "}, {"apiBase", dev_->origin()}});
    EXPECT_EQ(sent, json({{"ok", true}, {"message", "验证码已发送，请查收邮箱。"}}));
    return mailed_code(email);
  }

  // The body of the last request to an API path.
  std::string last_body(const std::string& path) {
    std::string body;
    // There is no break at a match: later requests overwrite earlier ones, which leaves the newest
    // body. A path that was never requested gives an empty string, so comparing with a real body
    // fails.
    for (const auto& r : dev_->requests()) {
      if (r.value("path", "") == path) body = r.value("body", "");
    }
    return body;
  }

  // Reads the file instead of asking the program, so it shows what is really on disk. Text that
  // does not parse as a session gives nullopt, hence the ASSERT before a test dereferences it.
  std::optional<SessionFile> stored_session() {
    return parse_session_file(testing::read_text_file(data_ / "session.json"));
  }
};

// Follows one account through its whole life. The steps feed each other: the first code registers,
// a second one resets, and the old password must then fail before the new one is tried.
TEST_F(AccountRoad, RegisterWithCodeSignOutResetAndSignInAgain) {
  const std::string email = "new@vorlanix.test";
  const std::string code = send_code(email);
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(last_body("/passport/comm/sendEmailVerify"), R"({"email":"new@vorlanix.test"})");

  // The confirmation differs from the password by one trailing blank only. Passwords are compared
  // as typed, unlike the address and the code, which are trimmed.
  json args = {{"email", email},    {"password", "pw-1"},  {"confirmPassword", "pw-1 "},
               {"emailCode", code}, {"inviteCode", "   "}, {"apiBase", dev_->origin()}};
  EXPECT_EQ(call("register", args)["message"], "两次输入的密码不一致。");

  // The mismatch was refused without using up the code, so the same code still registers here.
  args["confirmPassword"] = "pw-1";
  args["emailCode"] = " " + code + " ";
  json reg = call("register", args);
  EXPECT_EQ(reg["ok"], true) << reg.dump();
  EXPECT_EQ(reg["message"], "注册成功。已刷新账号、套餐和流量。");
  EXPECT_EQ(reg["email"], email);
  EXPECT_EQ(reg["plan"], "Dev 套餐");
  EXPECT_EQ(reg["apiBase"], dev_->api_base());
  EXPECT_EQ(reg["kernel"], "未连接。mihomo 尚未启动。");
  // Keys in ascending order, code trimmed, a blank invitation code left out.
  EXPECT_EQ(last_body("/passport/auth/register"),
            R"({"email":"new@vorlanix.test","email_code":")" + code + R"(","password":"pw-1"})");
  ASSERT_TRUE(stored_session());
  EXPECT_EQ(stored_session()->email, email);

  // Signing out first gives the reset below a clean start: a session.json seen after it could only
  // come from the reset.
  json out = call("logout");
  EXPECT_EQ(out["loggedIn"], false);
  EXPECT_FALSE(fs::exists(data_ / "session.json"));

  const std::string reset_code = send_code(email);
  json reset = call("forget", {{"email", email},
                               {"password", "pw-2"},
                               {"confirmPassword", "pw-2"},
                               {"emailCode", reset_code},
                               {"apiBase", dev_->origin()}});
  // The whole object is compared, so this reply has just these two keys and none of the account
  // fields that a sign-in returns.
  EXPECT_EQ(reset, json({{"ok", true}, {"message", "密码已重置。请用新密码登录。"}}));
  EXPECT_FALSE(fs::exists(data_ / "session.json"));  // a reset never signs in

  // The old password failing is the proof that the reset reached the service.
  EXPECT_EQ(login(email, "pw-1")["ok"], false);
  json again = login("  " + email + "  ", "pw-2");
  EXPECT_EQ(again["ok"], true) << again.dump();
  EXPECT_EQ(again["message"], "登录成功。已刷新账号、套餐和流量。");
  EXPECT_EQ(last_body("/passport/auth/login"),
            R"({"email":"new@vorlanix.test","password":"pw-2"})");

  // Takes no arguments: the base and the credentials come from the session that the sign-in above
  // has left.
  json refreshed = call("refresh_home");
  EXPECT_EQ(refreshed["ok"], true) << refreshed.dump();
  EXPECT_EQ(refreshed["message"], "已刷新账号、套餐和流量。");
  EXPECT_EQ(refreshed["email"], email);
  // Used traffic is upload plus download: 10 MiB + 1.5 KiB is about 10.0015 MiB, which two
  // decimals show as 10.00 MiB again.
  EXPECT_EQ(refreshed["traffic"],
            "上行 1.50 KiB · 下行 10.00 MiB · 已用 10.00 MiB / 总量 100.00 GiB");
  EXPECT_EQ(refreshed["expires"], "2030-01-01 00:00 UTC");
  EXPECT_EQ(refreshed["resetDay"], "12 天");
}

// A refusal with HTTP 400 keeps relogin false, since no session was lost; the service's own text
// is passed on after the command's prefix.
TEST_F(AccountRoad, WrongPasswordIsRefusedAndNothingIsStored) {
  json r = login(kDemoEmail, "not-the-password");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["relogin"], false);
  EXPECT_EQ(r["message"], "登录失败。原文：HTTP 400：邮箱或密码错误");
  EXPECT_EQ(r["email"], "");
  EXPECT_EQ(r["apiBase"], dev_->api_base());
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_TRUE(fs::exists(data_ / "api-base.json"));  // the base is stored before the request
  // load_prefs is asked as well, so that a session held in memory without a file would be noticed.
  EXPECT_EQ(call("load_prefs")["loggedIn"], false);
}

TEST_F(AccountRoad, RefreshAnsweredWith401ClearsTheSessionFiles) {
  ASSERT_EQ(login(kDemoEmail, kDemoPassword)["ok"], true);
  // The sign-in's prefetch has written the cache: a write of it after the 401 would look like a
  // cache the 401 left behind.
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(data_ / "subscribe-cache.yaml"); },
                                      std::chrono::seconds(10)));
  ASSERT_TRUE(control_->Delete("/__dev/sessions"));  // the service forgets every sign-in

  // The stored credentials are unknown to the service now, so its 401 must set relogin, blank the
  // email and remove both the session and the cached subscription.
  json r = call("refresh_home");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["relogin"], true);
  EXPECT_EQ(r["email"], "");
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("刷新失败。")) << r.dump();
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_FALSE(fs::exists(data_ / "subscribe-cache.yaml"));
  EXPECT_EQ(call("load_prefs")["loggedIn"], false);

  // The second refresh finds no session at all, so it answers with a different message. The base
  // can still be reported because api-base.json outlives the session files.
  json again = call("refresh_home");
  EXPECT_EQ(again["message"], "尚未登录。");
  EXPECT_EQ(again["relogin"], true);
  EXPECT_EQ(again["apiBase"], dev_->api_base());  // the stored base
}

TEST_F(AccountRoad, SignInWhoseFirstRefreshFailsStillSignsIn) {
  // Every summary fails while a row runs: the sign-in's prefetch asks for one too, in the
  // background, and one of an earlier row may come late. A fault for one request could go to
  // either of them instead of the sign-in's refresh.
  struct Row {
    const char* name;
    json fault;
  } rows[] = {
      {"service error",
       {{"path", "/user/getSubscribe"},
        {"mode", "reply"},
        {"status", 502},
        {"body", "bad gateway"},
        {"count", 1000}}},
      {"dropped connection", {{"path", "/user/getSubscribe"}, {"mode", "close"}, {"count", 1000}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A row's fault is armed for 1000 requests, so most of it is still pending when the next row
    // starts and has to be cleared first.
    dev_->clear_faults();
    ASSERT_TRUE(dev_->arm_fault(row.fault));
    json r = login(kDemoEmail, kDemoPassword);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["relogin"], false);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("刷新失败。")) << r.dump();
    // The sign-in itself worked, so the reply names the account even though ok is false; the plan
    // is a placeholder until a later refresh succeeds.
    EXPECT_EQ(r["email"], kDemoEmail);
    EXPECT_EQ(r["plan"], "Unknown");
    ASSERT_TRUE(stored_session());
    EXPECT_EQ(stored_session()->plan, "Unknown");
    EXPECT_EQ(call("load_prefs")["loggedIn"], true);
    // Signs out so that the next row starts without a session, and its stored_session() check
    // cannot pass on this row's file.
    ASSERT_EQ(call("logout")["loggedIn"], false);
  }
}

// The counterpart of the test above: a 401 on the first refresh means that the new credentials do
// not work, so the sign-in is undone instead of kept.
TEST_F(AccountRoad, SignInWhoseFirstRefreshIsRefusedIsDropped) {
  // Puts a cache in place by hand, so that its absence at the end shows a removal and not merely
  // that none was ever written.
  std::ofstream(data_ / "subscribe-cache.yaml") << "proxies: []\n";
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"},
                               {"mode", "reply"},
                               {"status", 401},
                               {"body", R"({"message":"未登录"})"}}));
  json r = login(kDemoEmail, kDemoPassword);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["relogin"], true);
  EXPECT_EQ(r["email"], "");
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_FALSE(fs::exists(data_ / "subscribe-cache.yaml"));
}

TEST_F(AccountRoad, FormChecksComeBeforeAnyRequest) {
  const std::string bad_base = "ftp://nowhere";
  // Both the address and the base are wrong here, and the answer names the address: register
  // checks its fields before the base. The base comes back exactly as it was typed.
  json reg = call("register", {{"email", ""},
                               {"password", ""},
                               {"confirmPassword", ""},
                               {"emailCode", ""},
                               {"inviteCode", ""},
                               {"apiBase", bad_base}});
  EXPECT_EQ(reg["message"], "请填写邮箱。");
  EXPECT_EQ(reg["apiBase"], bad_base);

  // login checks in the other order: with the same two mistakes it complains about the base, and
  // stores nothing.
  json bad = call("login", {{"email", ""}, {"password", "x"}, {"apiBase", bad_base}});
  EXPECT_TRUE(bad["message"].get<std::string>().starts_with("API 基址无效。")) << bad.dump();
  EXPECT_FALSE(fs::exists(data_ / "api-base.json"));

  // With a valid base the blank address is the next thing refused. By then the base has already
  // been stored, although no request was sent.
  json empty = login("", "x");
  EXPECT_EQ(empty["message"], "登录失败。请填写邮箱和密码。");
  EXPECT_TRUE(fs::exists(data_ / "api-base.json"));

  EXPECT_EQ(call("send_email_verify", {{"email", "   "}, {"apiBase", dev_->origin()}}),
            json({{"ok", false}, {"message", "请填写邮箱。"}}));
  EXPECT_EQ(call("forget", {{"email", kDemoEmail},
                            {"password", "a"},
                            {"confirmPassword", "a"},
                            {"emailCode", "  "},
                            {"apiBase", dev_->origin()}}),
            json({{"ok", false}, {"message", "请填写邮箱验证码。"}}));
  // The service's record is the real proof: not one of the refused forms reached a sign-in,
  // register, reset or mail path.
  for (const auto& r : dev_->requests()) {
    EXPECT_FALSE(r.value("path", "").starts_with("/passport/")) << r.dump();
  }
}

// A 401 to a reset says nothing about the held session, so it must not trigger the clearing that a
// 401 to a refresh does.
TEST_F(AccountRoad, FailedResetLeavesTheSessionAlone) {
  ASSERT_EQ(login(kDemoEmail, kDemoPassword)["ok"], true);
  // Keeps the whole text, so that even a rewrite with changed fields would show up below.
  const std::string before = testing::read_text_file(data_ / "session.json");
  ASSERT_TRUE(dev_->arm_fault({{"path", "/passport/auth/forget"},
                               {"mode", "reply"},
                               {"status", 401},
                               {"body", R"({"message":"no"})"}}));
  json r = call("forget", {{"email", kDemoEmail},
                           {"password", "n"},
                           {"confirmPassword", "n"},
                           {"emailCode", "123456"},
                           {"apiBase", dev_->origin()}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("重置失败。")) << r.dump();
  EXPECT_EQ(testing::read_text_file(data_ / "session.json"), before);
  EXPECT_EQ(call("load_prefs")["loggedIn"], true);
}

TEST_F(AccountRoad, SetApiBaseStoresTheNormalisedBase) {
  // Goes through invoke_ directly because the outer answer matters here: ok with either value or
  // error, where a rejected base arrives as error.
  json rejected = invoke_->call("set_api_base", {{"apiBase", "not a base"}});
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_TRUE(rejected["error"].get<std::string>().starts_with("API 基址无效。"))
      << rejected.dump();
  EXPECT_FALSE(fs::exists(data_ / "api-base.json"));

  ASSERT_EQ(login(kDemoEmail, kDemoPassword)["ok"], true);
  // Blanks and the final slash go and /api/v1 is added. The new base must reach the prefs file,
  // the held session's file and the running program, which the checks below take in turn.
  json set = invoke_->call("set_api_base", {{"apiBase", " https://api.other.test/ "}});
  EXPECT_EQ(set["value"], "https://api.other.test/api/v1") << set.dump();
  EXPECT_EQ(parse_prefs_file(testing::read_text_file(data_ / "api-base.json"))->api_base,
            "https://api.other.test/api/v1");
  EXPECT_EQ(stored_session()->api_base, "https://api.other.test/api/v1");
  EXPECT_EQ(call("load_prefs")["apiBase"], "https://api.other.test/api/v1");
}

}  // namespace
}  // namespace vorla::desktop
