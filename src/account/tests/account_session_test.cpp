// The summary failover between the built-in origins and the refresh's guard against a sign-out,
// in-process against a real dev service whose two host names ("127.0.0.1", "localhost") stand in
// for the built-in origins.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "account_dev_service.hpp"
#include "client/account.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/shell/local_files.hpp"
#include "invoke_process.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the failover, refresh and session set-up functions directly, each test with its own
// AppState over the fixture's data directory. SetUp signs in once for real and keeps the result in
// session_, from which tests build the state and a separate working copy; the functions update
// that copy, the state's session and the files, and the tests compare all three. Faults are armed
// before the call, either for one origin or for the summary path. The refresh tests run the call
// on a second thread and change the session while the service delays its answer.
class AccountSession : public testing::AccountDevService {
 protected:
  void SetUp() override {
    AccountDevService::SetUp();
    origins_ = {first_origin(), second_origin()};
    // Signs in without going through a command, so no session or base file exists yet and tests
    // can check for their absence.
    ClientResult<LoginAnswer> answer =
        passport_login(first_base(), std::nullopt, "demo@vorlanix.test", "demo-pass-1");
    ASSERT_TRUE(answer);
    session_.api_base = first_base();
    session_.auth_data = answer->auth_data;
    session_.token = answer->token;
    session_.email = "demo@vorlanix.test";
  }

  std::string first_base() const { return dev_->api_base(); }
  std::string second_base() const { return second_origin() + "/api/v1"; }
  SessionAuth auth() const { return {session_.auth_data, session_.token}; }

  std::size_t summary_requests() const {
    std::size_t n = 0;
    // The comparison adds 0 or 1 for each recorded request.
    for (const auto& r : dev_->requests()) n += r.value("path", "") == "/user/getSubscribe";
    return n;
  }
  // An unreadable prefs file gives an empty string, which cannot equal a real base, so the
  // comparison fails without a dereference of nullopt.
  std::string stored_base() const {
    auto prefs = parse_prefs_file(testing::read_text_file(data_ / "api-base.json"));
    return prefs ? prefs->api_base : std::string();
  }

  std::vector<std::string> origins_;
  Session session_;
};

TEST_F(AccountSession, TransportFailureMovesTheSessionToTheOtherBuiltInOrigin) {
  fail_origin("127.0.0.1", "close");
  AppState state(data_, session_);
  // The function changes the session it is given, so a copy keeps session_ itself at the first
  // base.
  Session copy = session_;
  ClientResult<SubscribeInfo> info =
      get_subscribe_with_failover(state, copy, first_base(), auth(), std::nullopt, origins_);
  ASSERT_TRUE(info) << client_error_message(info.error()).message;
  EXPECT_EQ(info->email, "demo@vorlanix.test");
  // The move has to show in four places: the caller's copy, the stored base, the session file and
  // the session in memory. If one were left behind, a later call could return to the dead origin.
  EXPECT_EQ(copy.api_base, second_base());
  EXPECT_EQ(stored_base(), second_base());
  EXPECT_EQ(parse_session_file(testing::read_text_file(data_ / "session.json"))->api_base,
            second_base());
  EXPECT_EQ(state.session.get()->api_base, second_base());

  // And back again when the second one drops its connections.
  control_->Delete("/__dev/origins");
  fail_origin("localhost", "close");
  ASSERT_TRUE(
      get_subscribe_with_failover(state, copy, second_base(), auth(), std::nullopt, origins_));
  EXPECT_EQ(state.session.get()->api_base, first_base());
}

// Two reasons to stay put: the service did answer, if only with a 500, or the failing base is not
// in the list of origins, so there is no partner to switch to.
TEST_F(AccountSession, OnlyATransportFailureAtABuiltInOriginMoves) {
  struct Row {
    const char* name;
    const char* mode;
    // An empty list means the fixture's own two origins; the second row replaces them with hosts
    // that do not include the session's base.
    std::vector<std::string> origins;
    ClientErrorKind kind;
  } rows[] = {
      {"answer of the service", "reply", {}, ClientErrorKind::Api},
      {"not a built-in origin",
       "close",
       {"https://api.one.test", "https://api.two.test"},
       ClientErrorKind::Transport},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    dev_->clear_faults();
    // Starts the count afresh, so that the check for exactly one summary request covers this row
    // alone.
    dev_->clear_requests();
    ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"},
                                 {"mode", row.mode},
                                 {"count", -1},
                                 {"status", 500},
                                 {"body", "{}"}}));
    AppState state(data_, session_);
    Session copy = session_;
    ClientResult<SubscribeInfo> info =
        get_subscribe_with_failover(state, copy, first_base(), auth(), std::nullopt,
                                    row.origins.empty() ? origins_ : row.origins);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), row.kind);
    EXPECT_EQ(summary_requests(), 1u);  // never retried elsewhere
    EXPECT_EQ(copy.api_base, first_base());
    EXPECT_FALSE(fs::exists(data_ / "api-base.json"));
  }
}

// Once the second origin is asked, its answer is what the caller gets: the 401 with relogin set,
// not the dropped connection of the first. A refusal does not prove the base good, so none is
// stored.
TEST_F(AccountSession, TheOtherOriginAskingForASignInIsReturned) {
  fail_origin("127.0.0.1", "close");
  fail_origin("localhost", "status", 401);
  AppState state(data_, session_);
  Session copy = session_;
  ClientResult<SubscribeInfo> info =
      get_subscribe_with_failover(state, copy, first_base(), auth(), std::nullopt, origins_);
  ASSERT_FALSE(info);
  ASSERT_EQ(info.error().kind(), ClientErrorKind::Api);
  EXPECT_TRUE(info.error().api_info().relogin);
  EXPECT_FALSE(fs::exists(data_ / "api-base.json"));
}

// The caller still holds a session while the state holds none. The summary succeeds, but the state
// decides whether a session may be written.
TEST_F(AccountSession, FailoverAfterASignOutDoesNotBringTheSessionBack) {
  fail_origin("127.0.0.1", "close");
  AppState state(data_, std::nullopt);  // signed out while the summary was on its way
  Session copy = session_;
  ASSERT_TRUE(
      get_subscribe_with_failover(state, copy, first_base(), auth(), std::nullopt, origins_));
  EXPECT_EQ(copy.api_base, second_base());
  EXPECT_EQ(stored_base(), second_base());  // the working base is still worth keeping
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_FALSE(state.session.get());
}

TEST_F(AccountSession, RefreshThatEndsAfterASignOutSavesNothing) {
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"}, {"mode", "delay"}, {"ms", 1500}}));
  AppState state(data_, session_);
  // Writes the file first, so that the sign-out below has something to remove and a late save
  // would visibly bring it back.
  ASSERT_TRUE(save_session_file(data_, session_));
  std::optional<HomeReply> reply;
  std::thread refresh([&] { reply = refresh_home(state); });
  // Sign out as logout does while the summary is delayed.
  EXPECT_TRUE(testsupport::eventually([&] { return summary_requests() > 0; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(20)));
  ASSERT_TRUE(clear_session_files(data_));
  state.session.exchange(std::nullopt);
  // The reply is written by the other thread, so it may be read only after the join.
  refresh.join();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_TRUE(reply->relogin);
  EXPECT_EQ(reply->message, "尚未登录。");
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_FALSE(state.session.get());
}

// The same timing, but now a different session is in place when the summary arrives. The result
// belongs to the old account and must not overwrite the new one.
TEST_F(AccountSession, RefreshThatEndsAfterAnotherSignInKeepsTheNewSession) {
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"}, {"mode", "delay"}, {"ms", 1500}}));
  AppState state(data_, session_);
  std::optional<HomeReply> reply;
  std::thread refresh([&] { reply = refresh_home(state); });
  EXPECT_TRUE(testsupport::eventually([&] { return summary_requests() > 0; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(20)));
  // Only the credential and the address differ; the base and the token stay equal to those of the
  // session being refreshed.
  Session other = session_;
  other.auth_data = "Bearer someone-else";
  other.email = "other@vorlanix.test";
  ASSERT_TRUE(save_session(state, other));
  refresh.join();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  // Someone is signed in, so the page must not be told to ask for a sign-in, and the reply names
  // the new account.
  EXPECT_FALSE(reply->relogin);
  EXPECT_EQ(reply->email, "other@vorlanix.test");
  EXPECT_EQ(state.session.get(), std::optional<Session>(other));
  EXPECT_EQ(parse_session_file(testing::read_text_file(data_ / "session.json"))->email,
            "other@vorlanix.test");
}

TEST_F(AccountSession, RefreshCopiesTheSummaryIntoTheSession) {
  AppState state(data_, session_);
  Session copy = session_;
  // Starts from an address that the service does not know for this account, to show that the
  // summary's address replaces it.
  copy.email = "kept@vorlanix.test";
  // The result is either a short note or a complete failed reply that a caller can hand on
  // unchanged.
  Result<std::string, HomeReply> note = refresh_session(state, first_base(), auth(), copy);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, "已刷新账号、套餐和流量。");
  EXPECT_EQ(copy.email, "demo@vorlanix.test");
  EXPECT_EQ(copy.plan, "Dev 套餐");
  EXPECT_NE(copy.token, session_.token);  // the summary's token, which stands beside auth_data

  HomeReply failed = failed_home_reply("b", "m", true, "");
  // Compares the serialised text and not the parsed object, so the order of the keys is fixed
  // along with their values.
  EXPECT_EQ(
      serialize_home_reply(failed).dump(),
      R"({"ok":false,"relogin":true,"message":"m","email":"","plan":"","traffic":"","expires":"",)"
      R"("resetDay":"","apiBase":"b","kernel":"未连接。mihomo 尚未启动。"})");
}

// The subscription cache belongs to one account: a sign-in to another one (or with no session
// held, whose cache's owner is unknown) removes it before any prefetch; the same account, typed
// in another case, keeps it.
TEST_F(AccountSession, SignInToAnotherAccountRemovesTheSubscriptionCache) {
  struct Row {
    const char* name;
    // Without a value the state starts with no session, and a cache found then could be anyone's.
    std::optional<std::string> held_email;
    const char* signed_in_as;
    bool cache_kept;
  };
  const Row rows[] = {
      {"another account", "other@vorlanix.test", "demo@vorlanix.test", false},
      {"no session held", std::nullopt, "demo@vorlanix.test", false},
      {"the same account", "demo@vorlanix.test", " DEMO@vorlanix.test", true},
  };
  // Uses the real credentials from SetUp because set_up_session also fetches the summary, which
  // must succeed for reply.ok.
  const LoginAnswer answer{session_.auth_data, session_.token, false};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Session> held;
    if (row.held_email) {
      held = session_;
      held->email = *row.held_email;
    }
    AppState state(data_, held);
    // Written anew for each row, since the rows before may have removed it.
    testsupport::write_file(data_ / "subscribe-cache.yaml", "proxies: []\n");
    const HomeReply reply =
        set_up_session(state, answer, first_base(), row.signed_in_as, "登录成功。", nullptr);
    ASSERT_TRUE(reply.ok) << reply.message;
    // In the last row the typed address differs from the held one by a leading blank and by case;
    // neither counts as another account.
    EXPECT_EQ(fs::exists(data_ / "subscribe-cache.yaml"), row.cache_kept);
  }
}

}  // namespace
}  // namespace vorla::desktop
