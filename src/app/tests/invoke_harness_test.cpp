// The command road through the real harness process: one-shot and line mode, the framework's
// rejection texts, and a session kept across launches.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include "desktop/app/command_table.hpp"
#include "desktop/shell/dispatch.hpp"
#include "desktop/shell/local_files.hpp"
#include "fake_app.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

using HarnessRun = testsupport::Finished;

// Each run of the harness uses the test's own stand-in tools (the exit clean-up runs them).
class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testsupport::StandinTools::make(tmp / "tools");
    ASSERT_TRUE(made) << made.error();
  }

  // Runs vorlane-invoke with the given arguments after --data-dir and the given input.
  HarnessRun invoke(const std::vector<std::string>& args, const std::string& input = "") {
    return run({"--data-dir", data_dir().string()}, args, input);
  }
  HarnessRun run(std::vector<std::string> argv, const std::vector<std::string>& more,
                 const std::string& input = "", bool merged = false) {
    // The program path goes in front as argv[0] and the extra arguments go last, so options such
    // as --data-dir come before the command name.
    argv.insert(argv.begin(), std::string(VORLA_BIN_DIR) + "/vorlane-invoke");
    argv.insert(argv.end(), more.begin(), more.end());
    // The environment points the harness at this test's tools folder, and 60 seconds is the limit
    // for the whole run. With merged set, stderr goes into the same stream as stdout.
    auto ran = testsupport::TestProcess::run_to_end(
        {.argv = std::move(argv),
         .env = {{"VORLANE_TOOLS_DIR", (tmp / "tools").string()}},
         .err = merged ? testsupport::Stream::same_as_stdout() : testsupport::Stream::inherit()},
        std::chrono::seconds(60), input);
    if (!ran) {
      // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in a
      // function that returns one. The test is marked failed and the caller goes on with an empty
      // result.
      ADD_FAILURE() << ran.error();
      return {};
    }
    return std::move(ran).value();
  }
  // Only the path is given here; the folder is not created. Tests rely on that to let the harness
  // create it, to fill it beforehand or to put a regular file in its place.
  std::filesystem::path data_dir() const { return tmp.path() / "data"; }
  testing::TempDir tmp;
};

// Compared as text, so the order of the keys and the lack of spaces matter as much as the values.
constexpr const char* kSignedOut =
    R"({"apiBase":"https://api.vorlanix1.test/api/v1","loggedIn":false,"email":""})";

TEST_F(HarnessTest, OneShotAnswersOnStdoutOrRejectsOnStderr) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Row rows[] = {
      // First: every run's exit clean-up adds its line to the log of this shared data folder.
      {"inline log read", {"load_connection_log"}, 0, "[]\n", ""},
      {"local command", {"load_prefs"}, 0, std::string(kSignedOut) + "\n", ""},
      {"arguments default to {}", {"load_prefs", "{}"}, 0, std::string(kSignedOut) + "\n", ""},
      {"case differs", {"Login"}, 1, "", "Command Login not found\n"},
      {"empty name", {""}, 1, "", "Command  not found\n"},
      {"mistyped argument",
       {"load_ticket", R"({"id":"3"})"},
       1,
       "",
       "invalid args `id` for command `load_ticket`: invalid type: string \"3\", expected i64\n"},
      {"missing argument",
       {"open_https", "{}"},
       1,
       "",
       "invalid args `url` for command `open_https`: missing required key url\n"},
      // The harness runs outside an application bundle: no script to remove the helper with.
      {"helper removal outside a bundle",
       {"uninstall_tun_helper"},
       1,
       "",
       "TUN 权限服务不在安装包里，未启用。网络未改动。\n"},
      {"scheme in capitals",
       {"open_https", R"({"url":"HTTPS://x.test"})"},
       1,
       "",
       "链接不是 http(s)，未打开。\n"},
      {"mail link",
       {"open_https", R"({"url":"mailto:a@b.test"})"},
       1,
       "",
       "链接不是 http(s)，未打开。\n"},
      {"trimmed url opened",
       {"open_https", R"({"url":"  https://x.test/a \n"})"},
       0,
       "null\n",
       "vorlane-invoke: opened https://x.test/a\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new process for each row, all on the same data folder, so what one row leaves on disk is
    // there for the next.
    HarnessRun r = invoke(row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(HarnessTest, LineModeAnswersEveryCallOnItsOwnLine) {
  HarnessRun r = invoke({},
                        "load_prefs {}\n"
                        "\n"
                        "nope\n"
                        "uninstall_tun_helper\n"
                        "place_order {\"planId\":1.5,\"period\":\"month_price\"}\n"
                        "snooze_notice {\"id\":5,\"day\":\"2026-13-45\"}\n"
                        "snooze_notice {\"id\":5,\"day\":\"2026-1-45\"}\n"
                        "load_prefs {not json\n");
  // Rejected calls do not change the exit status in line mode, unlike in one-shot mode.
  EXPECT_EQ(r.status, 0);
  // Answers are looked up without regard to their order, and a multiset keeps repeated lines, so
  // an answer given twice would show in the counts.
  std::multiset<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines.size(), 7u) << r.out;
  // Each answer names its call: the command and its input line, after "ok" and "value"/"error".
  for (
      const std::string& want : {
          // A value is embedded as JSON, so the signed-out object stands here unquoted, while an
          // error is a JSON string.
          std::string(R"({"ok":true,"value":)") + kSignedOut +
              R"(,"command":"load_prefs","line":1})",
          std::string(R"({"ok":false,"error":"Command nope not found","command":"nope","line":3})"),
          std::string(R"({"ok":false,"error":"TUN 权限服务不在安装包里，未启用。网络未改动。",)"
                      R"("command":"uninstall_tun_helper","line":4})"),
          std::string(
              R"({"ok":false,"error":"invalid args `planId` for command `place_order`: )"
              R"(invalid type: floating point `1.5`, expected i64","command":"place_order","line":5})"),
          std::string(R"({"ok":false,"error":"日期无效。","command":"snooze_notice","line":7})"),
          std::string(R"({"ok":true,"value":null,"command":"snooze_notice","line":6})"),
      }) {
    EXPECT_EQ(lines.count(want), 1u) << want << "\n" << r.out;
  }
  // Only the start and end of this answer are compared, which leaves the JSON parser's own wording
  // between them free to change.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) {
                      return l.starts_with(R"({"ok":false,"error":"invalid JSON arguments)") &&
                             l.ends_with(R"(,"command":"load_prefs","line":8})");
                    }),
      1);
}

TEST_F(HarnessTest, HelpPrintsBothModesAndTheCommandsOnStdout) {
  // Calls run() directly because help must work without --data-dir, which invoke() would add.
  const HarnessRun ran = run({"--help"}, {}, "", true);
  EXPECT_EQ(ran.status, 0);
  const std::string& help = ran.out;
  EXPECT_NE(help.find("vorlane-invoke --data-dir DIR COMMAND [JSON-ARGS]"), std::string::npos);
  EXPECT_NE(help.find("Line mode"), std::string::npos);
  for (const auto& entry : command_table()) {
    // The names come from the live table, so a new command is checked without an edit here. The
    // two leading spaces match the indentation of the help list.
    EXPECT_NE(help.find("  " + std::string(entry.name)), std::string::npos) << entry.name;
  }
}

TEST_F(HarnessTest, SessionIsKeptAcrossLaunchesUntilSignOut) {
  Session s;
  s.api_base = "http://127.0.0.1:9";  // held as stored, without "/api/v1"
  s.auth_data = "Bearer abc";
  s.email = "demo@example.test";
  ASSERT_TRUE(save_session_file(data_dir(), s));
  const std::string signed_in =
      R"({"apiBase":"http://127.0.0.1:9","loggedIn":true,"email":"demo@example.test"})";
  EXPECT_EQ(invoke({"load_prefs"}).out, signed_in + "\n");
  // The second launch shows that the first one's exit clean-up left the session file in place.
  EXPECT_EQ(invoke({"load_prefs"}).out, signed_in + "\n");
  HarnessRun out = invoke({"logout"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, std::string(kSignedOut) + "\n");
  // Sign-out has to remove the file itself; otherwise the next launch would restore the session.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "session.json"));
  EXPECT_EQ(invoke({"load_prefs"}).out, std::string(kSignedOut) + "\n");
}

TEST_F(HarnessTest, InvalidSessionFileIsDeletedAtStart) {
  // An ofstream does not create folders, so the data folder must exist before the file is written.
  std::filesystem::create_directories(data_dir());
  // The text is well-formed JSON, so it is refused for its contents and not for its syntax. The
  // temporary stream closes at the end of the statement, which puts the text on disk before the
  // harness starts.
  std::ofstream(data_dir() / "session.json")
      << R"({"v":2,"api_base":"https://a.test","auth_data":"Bearer x","token":"",)"
         R"("is_admin":false,"email":"e"})";
  EXPECT_EQ(invoke({"load_prefs"}).out, std::string(kSignedOut) + "\n");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "session.json"));
}

TEST_F(HarnessTest, SetupFailureEndsWithItsText) {
  // A regular file where the data folder should be.
  std::ofstream(data_dir()) << "x";
  HarnessRun r = invoke({"load_prefs"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the fixed part of the system error is checked, as its number and wording depend on the
  // platform.
  EXPECT_NE(r.err.find("(os error"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorla::desktop
