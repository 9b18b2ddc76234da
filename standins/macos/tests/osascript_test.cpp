// osascript: the do shell script statement, the administrator prompt and its three answers.
#include <gtest/gtest.h>

#include <fstream>

#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// The statement the desktop program builds for a script path: /bin/sh and the single-quoted path,
// then AppleScript quoting (backslashes doubled, double quotes escaped).
std::string admin_statement(const std::string& script_path, const std::string& prompt) {
  auto quote = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  };
  return "do shell script \"" + quote("/bin/sh '" + script_path + "'") + "\" with prompt \"" +
         quote(prompt) + "\" with administrator privileges";
}

TEST_F(ToolsFolder, OsascriptRunsTheCommandBehindAnAllowedPrompt) {
  const auto script = dir() / "with space \"q\".sh";
  const auto marker = dir() / "ran";
  std::ofstream(script) << "echo first\necho second\ntouch '" << marker.string() << "'\n";
  const std::string statement = admin_statement(script.string(), "Vorlanix 需要 \"管理员\" 权限");
  auto r = run("osascript", {"-e", statement});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first\rsecond\n");  // do shell script turns line feeds into returns
  EXPECT_TRUE(std::filesystem::exists(marker));
  const auto shown = read_state().prompts_shown;
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].prompt, std::optional<std::string>("Vorlanix 需要 \"管理员\" 权限"));
  EXPECT_EQ(shown[0].command, "/bin/sh '" + script.string() + "'");
}

TEST_F(ToolsFolder, OsascriptAnswersCancelledAndFailedPrompts) {
  const auto marker = dir() / "ran";
  // The kill form has no prompt text.
  const std::string statement = "do shell script \"touch " + marker.string() +
                                "; sleep 0.3; kill -KILL 1\" with administrator privileges";
  const std::string range = "0:" + std::to_string(statement.size()) + ": ";
  struct Row {
    const char* name;
    PromptAnswer answer;
    std::string err;
  };
  const Row rows[] = {
      {"cancelled", PromptAnswer::Cancel, range + "execution error: User canceled. (-128)\n"},
      {"failed", PromptAnswer::Fail,
       range + "execution error: The administrator user name or password was incorrect. (-60005)\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(state().set_admin_prompt(row.answer).ok());
    auto r = run("osascript", {"-e", statement});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  const auto shown = read_state().prompts_shown;
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].prompt, std::nullopt);
}

TEST_F(ToolsFolder, OsascriptReportsTheCommandsFailure) {
  struct Row {
    const char* name;
    std::string command;
    std::string message;
  };
  const Row rows[] = {
      {"message on standard error", "echo out; echo 'it broke' >&2; exit 3", "it broke (3)"},
      {"silent failure", "exit 7", "The command exited with a non-zero status. (7)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string statement = "do shell script \"" + row.command + "\"";
    auto r = run("osascript", {"-e", statement});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "0:" + std::to_string(statement.size()) + ": execution error: " + row.message + "\n");
  }
  EXPECT_TRUE(read_state().prompts_shown.empty());  // no administrator prompt was asked for
}

TEST_F(ToolsFolder, OsascriptKeepsLineEndingsWhenAskedAndRefusesOtherScripts) {
  auto r = run("osascript", {"-e", "do shell script \"printf 'a\\\\nb\\\\n'\" without altering line endings"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "a\nb\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
  };
  const Row rows[] = {
      {"other statement", {"-e", "display dialog \"hi\""}},
      {"unterminated string", {"-e", "do shell script \"echo"}},
      {"unknown parameter", {"-e", "do shell script \"true\" with elevation"}},
      {"script file", {"/tmp/x.scpt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r = run("osascript", row.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("osascript (stand-in): "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vorla::macos_standin
