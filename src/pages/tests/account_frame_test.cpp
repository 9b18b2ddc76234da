// The account command frame in process: the steps before a request, the work's failure forms,
// and the cashier opener seam (a recording AppHandle; no browser is ever started).
#include "desktop/pages/account_frame.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <stdexcept>

#include "client/shop.hpp"
#include "desktop/pages/commands.hpp"
#include "desktop/pages/shop_commands.hpp"
#include "desktop/shell/local_files.hpp"
#include "dev_service_process.hpp"
#include "fake_app.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::FakeApp;
using testing::TempDir;
using vorla::testing::DevServiceProcess;

// An opener whose launch fails, as when no browser is installed.
class RefusingOpener final : public host::AppHandle {
 public:
  Result<fs::path, std::string> app_data_dir() const override { return fs::path("/nonexistent"); }
  Status<std::string> open_url(std::string_view url) override {
    // The URL is recorded before the failure is returned, so a test can tell "asked and failed"
    // from "never asked".
    asked.emplace_back(url);
    return fail(std::string("no handler for http"));
  }
  host::Window* window(std::string_view) override { return nullptr; }
  std::vector<std::string> asked;
};

// WorkOutcomes compares the credential text set here with what the work receives. The checkout
// test replaces both credentials with ones its service issued.
Session session_with_base(std::string base) {
  Session s;
  s.api_base = std::move(base);
  s.auth_data = "Bearer 0123";
  s.token = "t";
  return s;
}

// The "items" key marks a reply that took the command's failure form; rows whose work brings its
// own payload show whether that form was replaced.
const ordered_json kFailureForm = {{"items", ordered_json::array()}};

TEST(AccountFrame, NoSessionAnswersAtOnceWithoutRunningTheWork) {
  TempDir dir;
  AppState state(dir.path(), std::nullopt);
  bool ran = false;
  ordered_json r =
      run_account_command(state, kFailureForm, [&](const AccountCall&) -> AccountOutcome {
        ran = true;
        return AccountSuccess{};
      });
  EXPECT_FALSE(ran);
  // Comparing the dumped text checks the order of the keys as well as their values, with the
  // payload after "message".
  EXPECT_EQ(r.dump(), R"({"ok":false,"relogin":true,"message":"尚未登录。","items":[]})");
  // Even with input that would be refused, the missing session decides.
  FakeApp app(dir.path());
  CommandContext ctx{state, app};
  auto saved = cmd_save_ticket(ctx, SaveTicketArgs{"", 9, ""});
  ASSERT_TRUE(saved);
  // Saving a ticket is a payload-free action, so the same missing session is reported without
  // "relogin".
  EXPECT_EQ(saved.value().dump(), R"({"ok":false,"message":"尚未登录。"})");
}

TEST(AccountFrame, RefusedBaseKeepsTheSessionAndItsFile) {
  TempDir dir;
  // The content does not matter: the session comes from the AppState constructor, and the file
  // exists only so that its survival can be checked.
  std::ofstream(dir.path() / "session.json") << "{}";
  // The scheme is what gets refused, while the base is normalised, so the frame ends before the
  // work could run.
  AppState state(dir.path(), session_with_base("ftp://example.invalid"));
  bool ran = false;
  ordered_json r =
      run_account_command(state, kFailureForm, [&](const AccountCall&) -> AccountOutcome {
        ran = true;
        return AccountSuccess{};
      });
  EXPECT_FALSE(ran);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["relogin"], false);
  // The expected text is taken from client_error_message, so the test pins which error is reported
  // and not its wording.
  EXPECT_EQ(r["message"],
            client_error_message(ClientError(ClientErrorKind::InvalidApiBase)).message);
  EXPECT_TRUE(state.session.get().has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "session.json"));
  // The action frame must stop at the same step. `ran` is still false from the first call, so one
  // flag serves both.
  ordered_json action = run_account_action(state, "done", [&](const AccountCall&) -> ClientStatus {
    ran = true;
    return {};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(action["message"], r["message"]);
}

TEST(AccountFrame, WorkOutcomes) {
  TempDir dir;
  // Nothing has to listen on this port: no row sends a request, the works only return or throw.
  AppState state(dir.path(), session_with_base("http://127.0.0.1:9"));
  struct Row {
    const char* name;
    AccountWork work;
    const char* expected;
  };
  const Row rows[] = {
      {"success keeps the payload order",
       [](const AccountCall& call) -> AccountOutcome {
         EXPECT_EQ(call.base, "http://127.0.0.1:9/api/v1");
         EXPECT_EQ(call.auth.auth_data, "Bearer 0123");
         // The keys are deliberately not alphabetical: a container that sorts its keys would write
         // "alpha" first and fail the comparison.
         return AccountSuccess{{{"zeta", 1}, {"alpha", 2}}, "好"};
       },
       R"({"ok":true,"relogin":false,"message":"好","zeta":1,"alpha":2})"},
      {"an error takes the failure form",
       [](const AccountCall&) -> AccountOutcome {
         return ClientError(ClientErrorKind::UnexpectedFormat);
       },
       R"({"ok":false,"relogin":false,"message":"响应不在已冻结的形态内。Unknown","items":[]})"},
      {"a thrown exception is an unreadable answer",
       [](const AccountCall&) -> AccountOutcome { throw std::out_of_range("index"); },
       R"({"ok":false,"relogin":false,"message":"响应不在已冻结的形态内。Unknown","items":[]})"},
      {"a failure with its own payload",
       [](const AccountCall&) -> AccountOutcome {
         // The payload has [7] where the failure form has []. The expected reply holds [7] alone,
         // so the work's payload replaces the form and is not merged with it. As `error` is set,
         // the message is made from it and the empty one is ignored.
         return AccountFailure{ClientError::transport("reset"), "", false, {{"items", {7}}}};
       },
       R"({"ok":false,"relogin":false,"message":"网络错误。原文：reset","items":[7]})"},
      {"a failure outside handle_api_error",
       [](const AccountCall&) -> AccountOutcome {
         // With `error` unset the given sentence is used word for word. The reply has "kind" but
         // no "items", again because the failure form is left out.
         return AccountFailure{std::nullopt, "浏览器没有打开", false, {{"kind", "browser"}}};
       },
       R"({"ok":false,"relogin":false,"message":"浏览器没有打开","kind":"browser"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one state, so a row that cleared the session would make the later ones answer
    // "尚未登录。" and fail. The check after the loop covers the last row.
    EXPECT_EQ(run_account_command(state, kFailureForm, row.work).dump(), row.expected);
  }
  EXPECT_TRUE(state.session.get().has_value());
}

TEST(AccountFrame, ReloginErrorClearsFilesAndSessionEvenForActions) {
  TempDir dir;
  // Both files are created first, so their absence at the end can only come from the sign-out.
  std::ofstream(dir.path() / "session.json") << "{}";
  std::ofstream(dir.path() / "subscribe-cache.yaml") << "a: 1\n";
  AppState state(dir.path(), session_with_base("http://127.0.0.1:9"));
  ordered_json r = run_account_action(state, "done", [](const AccountCall&) -> ClientStatus {
    return fail(make_api_error(401, "expired", true, false));
  });
  // An action reply has no "relogin" key, so the page learns of the sign-out from the message
  // alone; the cleared session is checked separately below.
  EXPECT_EQ(r.dump(), R"({"ok":false,"message":"原文：HTTP 401：expired。请重新登录。"})");
  EXPECT_FALSE(state.session.get().has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "session.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "subscribe-cache.yaml"));
}

// The cashier page goes to the opener as one URL; capitals and other schemes never reach it.
TEST(CashierOpener, OnlyLowerCaseHttpReachesTheOpener) {
  TempDir dir;
  FakeApp app(dir.path());
  struct Row {
    const char* name;
    const char* url;
    const char* opened;  // null: refused before the opener
  };
  const Row rows[] = {
      {"https", " https://pay.example/c?x=1&y=2 ", "https://pay.example/c?x=1&y=2"},
      {"http", "http://127.0.0.1:1/p", "http://127.0.0.1:1/p"},
      {"capital scheme", "HTTPS://pay.example/", nullptr},
      {"ftp", "ftp://pay.example/", nullptr},
      {"shell text", "$(touch /tmp/x)", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The recorder is shared by all rows. Without this reset, a refused row would still see the
    // URLs opened by earlier rows.
    app.opened.clear();
    auto status = open_payment_link(app, row.url);
    if (row.opened) {
      EXPECT_TRUE(status);
      // The first row goes in with a space at each end and must come out trimmed, with its "&"
      // intact, as exactly one URL.
      EXPECT_EQ(app.opened, std::vector<std::string>{row.opened});
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), "支付链接不是 http(s)，未打开。");
      EXPECT_TRUE(app.opened.empty());
    }
  }
  RefusingOpener refusing;
  auto status = open_payment_link(refusing, "https://pay.example/");
  ASSERT_FALSE(status);
  // The fixed sentence and the opener's reason are joined directly, so the cause stays visible to
  // the user.
  EXPECT_EQ(status.error(), "无法用系统浏览器打开收银台。no handler for http");
}

TEST(CashierOpener, CheckoutWhoseBrowserFailsKeepsTheUrlAndTheSession) {
  // Unlike the tests above, this one sends real requests, to a development service started as its
  // own process.
  auto started = DevServiceProcess::start();
  ASSERT_TRUE(started) << started.error();
  DevServiceProcess dev = std::move(started).value();
  httplib::Client control("127.0.0.1", dev.port());
  // The service issues the credentials itself; the placeholders from session_with_base are
  // overwritten with them before any command runs.
  auto issued_res = control.Post("/__dev/session", "{}", "application/json");
  ASSERT_TRUE(issued_res && issued_res->status == 200);
  json issued = json::parse(issued_res->body);
  TempDir dir;
  Session s = session_with_base(dev.origin());
  s.auth_data = issued["auth_data"];
  s.token = issued["token"];
  // The file is written so that finding it after the failed opening proves that the failure did
  // not sign the user out.
  ASSERT_TRUE(save_session_file(dir.path(), s));
  AppState state(dir.path(), s);

  RefusingOpener refusing;
  CommandContext ctx{state, refusing};
  // A real order is needed for a trade number the service knows. Placing it with the refusing
  // opener does no harm, since placing opens nothing.
  auto placed = cmd_place_order(ctx, PlaceOrderArgs{1, "month_price", std::nullopt});
  ASSERT_TRUE(placed);
  const std::string trade_no = placed.value()["tradeNo"];
  auto r = cmd_checkout_order(ctx, CheckoutOrderArgs{trade_no, 2});
  ASSERT_TRUE(r);
  const std::string url = dev.origin() + "/__dev/cashier?trade_no=" + trade_no;
  // "ok" is false, yet "kind" and "data" are filled: the page can still offer the address after
  // the browser failed to start.
  EXPECT_EQ(r.value(), ordered_json({{"ok", false},
                                     {"relogin", false},
                                     {"message", "无法用系统浏览器打开收银台。no handler for http"},
                                     {"kind", "browser"},
                                     {"data", url}}));
  // Exactly one entry shows that the failed opening is not retried and that placing the order
  // asked for nothing.
  EXPECT_EQ(refusing.asked, std::vector<std::string>{url});
  EXPECT_TRUE(state.session.get().has_value());
  EXPECT_TRUE(fs::exists(dir.path() / "session.json"));

  // The same order is checked out again with a working opener and another method. That it succeeds
  // with the same state shows that the earlier failure left the session and the order usable.
  FakeApp recording(dir.path());
  CommandContext ok_ctx{state, recording};
  auto opened = cmd_checkout_order(ok_ctx, CheckoutOrderArgs{trade_no, 3});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened.value()["ok"], true);
  EXPECT_EQ(recording.opened, std::vector<std::string>{url});
}

}  // namespace
}  // namespace vorla::desktop
