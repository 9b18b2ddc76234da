// The setup hook, the exit event, sign-out and handle_api_error, on a fake framework side with
// counting proxy-connection hooks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/account/api_error.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/shell/local_files.hpp"
#include "fake_app.hpp"

namespace vorla::desktop {
namespace {

using testing::FakeApp;
using testing::TempDir;

// The fields set here are non-empty, so one lost in saving or restoring would show when the
// sessions are compared.
Session demo_session() {
  Session s;
  s.api_base = "http://127.0.0.1:9/api/v1";
  s.auth_data = "Bearer abc";
  s.token = "tok";
  s.email = "demo@example.test";
  return s;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook counts are shared by the tests in this process, so each test has to start them from
    // zero.
    testing::reset_hook_counts();
    // None of these nested folders exists yet, so setup must create the parents too, and a test
    // can block it by placing a file at "Library".
    data_dir = tmp.path() / "Library" / "Application Support" / "net.vorlane.client";
  }
  // A fake app over data_dir with the counting hooks registered.
  std::unique_ptr<FakeApp> make_app(bool window = true) {
    auto app = std::make_unique<FakeApp>(data_dir);
    app->has_window = window;
    // The hooks are registered before setup_app runs, because setup itself calls some of them.
    app->manage(std::make_shared<AppHooks>(testing::counting_hooks()));
    return app;
  }
  TempDir tmp;
  std::filesystem::path data_dir;
};

TEST_F(ShellTest, SetupWithoutSessionCreatesPrivateFolderAndStartsNoPrefetch) {
  auto app = make_app();
  ASSERT_TRUE(setup_app(*app));
  struct stat st {};
  ASSERT_EQ(::stat(data_dir.c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode. What is left must be 0700: full access for the
  // owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto state = app->state<AppState>();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->session.get().has_value());
  EXPECT_EQ(state->data_dir, data_dir);
  // The order matters as well as the calls: the system proxy is restored before the helper kernel
  // is stopped. With no stored session, start_prefetch must be absent.
  EXPECT_EQ(testing::hook_counts().order,
            (std::vector<std::string>{"restore_system_proxy", "stop_helper_kernel"}));
  EXPECT_EQ(app->main_window.calls,
            (std::vector<std::string>{"window-bg 28,28,30,255", "webview-bg 28,28,30,255",
                                      "theme dark"}));
}

TEST_F(ShellTest, RestoredSessionStartsPrefetchAfterRegistration) {
  // Saved before setup_app, which is what reads it. The data folder does not exist at this point,
  // so save_session_file has to create it.
  ASSERT_TRUE(save_session_file(data_dir, demo_session()));
  auto app = make_app();
  ASSERT_TRUE(setup_app(*app));
  auto state = app->state<AppState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->session.get().has_value());
  EXPECT_EQ(*state->session.get(), demo_session());
  // Prefetch comes last, after what an earlier run may have left has been dealt with.
  EXPECT_EQ(
      testing::hook_counts().order,
      (std::vector<std::string>{"restore_system_proxy", "stop_helper_kernel", "start_prefetch"}));
}

TEST_F(ShellTest, RefusedWindowColourSkipsWebViewButSetsTheme) {
  auto app = make_app();
  app->main_window.fail_background = true;
  ASSERT_TRUE(setup_app(*app));
  // The refused call is still recorded, so "window-bg" appears while "webview-bg" does not. Setup
  // succeeds all the same, as the colour is not essential.
  EXPECT_EQ(app->main_window.calls,
            (std::vector<std::string>{"window-bg 28,28,30,255", "theme dark"}));
}

TEST_F(ShellTest, SetupFailsWithoutDataFolderOrWhenItCannotBeMade) {
  // An empty path stands for a home folder that could not be found.
  FakeApp homeless{std::filesystem::path()};
  auto no_home = setup_app(homeless);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "no home folder");
  EXPECT_FALSE(homeless.state<AppState>());

  // A regular file where a parent folder should be.
  std::ofstream(tmp.path() / "Library") << "x";
  auto app = make_app();
  auto blocked = setup_app(*app);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("(os error"), std::string::npos) << blocked.error();
  // A failed setup leaves no AppState registered, so later code cannot pick up a half-prepared
  // one.
  EXPECT_FALSE(app->state<AppState>());
  // No restore ran, which shows that the data folder is created before the hooks are called.
  EXPECT_EQ(testing::hook_counts().restore, 0);
}

TEST_F(ShellTest, ExitEventRunsCleanupOnceAndOtherEventsNothing) {
  auto app = make_app();
  // The hooks are already registered by make_app; what is missing until setup_app is the AppState.
  on_run_event(*app, host::RunEvent::Exit);  // before registration: nothing
  EXPECT_EQ(testing::hook_counts().cleanup, 0);
  ASSERT_TRUE(setup_app(*app));
  on_run_event(*app, host::RunEvent::Ready);
  on_run_event(*app, host::RunEvent::ExitRequested);
  on_run_event(*app, host::RunEvent::WindowEvent);
  EXPECT_EQ(testing::hook_counts().cleanup, 0);
  on_run_event(*app, host::RunEvent::Exit);
  EXPECT_EQ(testing::hook_counts().cleanup, 1);
}

TEST_F(ShellTest, LogoutClearsSessionRaisesGenerationAndCleansUp) {
  ASSERT_TRUE(save_session_file(data_dir, demo_session()));
  // Written after save_session_file, which creates the folder. Without it the stream would fail
  // silently, and the check that the cache is gone would pass without proving anything.
  std::ofstream(data_dir / "subscribe-cache.yaml") << "proxies: []\n";
  auto app = make_app();
  ASSERT_TRUE(setup_app(*app));
  auto state = app->state<AppState>();
  // The command body is called directly, without the dispatcher, so its result can be examined
  // before it becomes an answer.
  CommandContext ctx{*state, *app};
  auto reply = cmd_logout(ctx, NoArgs{});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value().dump(),
            R"({"apiBase":"https://api.vorlanix1.test/api/v1","loggedIn":false,"email":""})");
  // The generation starts at 0 and one sign-out raises it to 1.
  EXPECT_EQ(state->prefetch->get().generation, 1u);
  EXPECT_EQ(testing::hook_counts().cleanup, 1);
  EXPECT_FALSE(state->session.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(data_dir / "subscribe-cache.yaml"));
}

TEST_F(ShellTest, LogoutThatCannotDeleteSessionKeepsUserSignedIn) {
  auto app = make_app();
  ASSERT_TRUE(setup_app(*app));
  auto state = app->state<AppState>();
  // The session is placed in memory only, after setup, so the path "session.json" stays free for
  // the folder created next.
  state->session.exchange(demo_session());
  // A non-empty folder named "session.json" cannot be removed as a file.
  std::filesystem::create_directories(data_dir / "session.json" / "inner");
  CommandContext ctx{*state, *app};
  auto reply = cmd_logout(ctx, NoArgs{});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("(os error"), std::string::npos) << reply.error();
  // The preferences are read back to show what the user would see: the failed deletion must leave
  // the session in memory too, matching what is still on disk.
  auto prefs = cmd_load_prefs(ctx, NoArgs{});
  ASSERT_TRUE(prefs);
  EXPECT_EQ(prefs.value()["loggedIn"], true);
  EXPECT_EQ(prefs.value()["email"], "demo@example.test");
  EXPECT_EQ(testing::hook_counts().cleanup, 1);  // the connection ends all the same
}

TEST_F(ShellTest, HandleApiErrorSignsOutOnlyForRelogin) {
  auto app = make_app();
  ASSERT_TRUE(setup_app(*app));
  auto state = app->state<AppState>();
  state->session.exchange(demo_session());
  ASSERT_TRUE(save_session_file(data_dir, demo_session()));

  // A timeout says nothing about the credentials, so both the session in memory and its file must
  // survive.
  auto kept = handle_api_error(ClientError::transport("timed out"), *state);
  EXPECT_FALSE(kept.relogin);
  EXPECT_TRUE(state->session.get().has_value());
  EXPECT_TRUE(std::filesystem::exists(data_dir / "session.json"));

  auto dropped = handle_api_error(
      ClientError::api(ApiErrorInfo{"HTTP 401：expired", 401, true, false}), *state);
  EXPECT_TRUE(dropped.relogin);
  // Signing out must not alter the message: it has to equal the plain translation of the same
  // error.
  EXPECT_EQ(
      dropped.message,
      client_error_message(ClientError::api(ApiErrorInfo{"HTTP 401：expired", 401, true, false}))
          .message);
  EXPECT_FALSE(state->session.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(data_dir / "session.json"));
  // This differs from cmd_logout, which raises the generation to 1.
  EXPECT_EQ(state->prefetch->get().generation, 0u);  // the prefetch generation is left alone
}

}  // namespace
}  // namespace vorla::desktop
