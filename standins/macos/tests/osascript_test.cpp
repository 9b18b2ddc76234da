// osascript: the do shell script statement, the administrator prompt and its three answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// The statement the desktop program builds for a script path: /bin/sh and the single-quoted path,
// then AppleScript quoting (backslashes doubled, double quotes escaped).
std::string admin_statement(const std::string& script_path, const std::string& prompt) {
  // Escapes in a single pass, so a backslash it adds is not escaped again: a"b becomes a\"b.
  // Single quotes pass through as they are, so script_path must hold none, or it would end the
  // shell word early.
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
  // The space needs the single quotes of the shell command, and the double quotes need the
  // AppleScript escaping, so one name exercises both layers.
  const auto script = dir() / "with space \"q\".sh";
  const auto marker = dir() / "ran";
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before osascript starts.
  std::ofstream(script) << "echo first\necho second\ntouch '" << marker.string() << "'\n";
  const std::string statement = admin_statement(script.string(), "Vorlanix 需要 \"管理员\" 权限");
  auto r = run("osascript", {"-e", statement});
  if (::geteuid() == 0) {
    EXPECT_EQ(r.status, 0) << r.err;
    // The script prints first\nsecond\n: the inner line feed comes out as a return, while the
    // output still ends in one line feed.
    EXPECT_EQ(r.out, "first\rsecond\n");  // do shell script turns line feeds into returns
    EXPECT_TRUE(std::filesystem::exists(marker));
  } else {
    // Allowed means root: a plain copy run by a user cannot give that, and says so.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("osascript (stand-in): the prompt was allowed"), std::string::npos)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  // The prompt is recorded whether or not the command could run as root, so these checks hold in
  // both branches. The size assertion guards the index below.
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
  // Errors start with the character range of the statement: one of 90 characters gives "0:90: ".
  // size() counts bytes, which equals characters only while the marker's path is ASCII.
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
    // The answer goes into this test's own state file, so it must be set before the run, and
    // nothing has to be put back afterwards.
    ASSERT_TRUE(state().set_admin_prompt(row.answer).ok());
    auto r = run("osascript", {"-e", statement});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
  const auto shown = read_state().prompts_shown;
  // Refused prompts are recorded too, one for each row, because both rows share one state file.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].prompt, std::nullopt);
}

TEST_F(ToolsFolder, OsascriptReportsTheCommandsFailure) {
  struct Row {
    const char* name;
    std::string command;
    std::string message;
  };
  // The message is the command's standard error without its final line feed, then the exit status
  // in brackets: "it broke\n" and 3 give "it broke (3)". With nothing on standard error, a fixed
  // sentence takes its place.
  const Row rows[] = {
      {"message on standard error", "echo out; echo 'it broke' >&2; exit 3", "it broke (3)"},
      {"silent failure", "exit 7", "The command exited with a non-zero status. (7)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string statement = "do shell script \"" + row.command + "\"";
    auto r = run("osascript", {"-e", statement});
    // osascript itself exits with 1 for both rows; the command's own 3 or 7 appears only in the
    // message.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "0:" + std::to_string(statement.size()) + ": execution error: " + row.message + "\n");
  }
  EXPECT_TRUE(read_state().prompts_shown.empty());  // no administrator prompt was asked for
}

TEST_F(ToolsFolder, OsascriptKeepsLineEndingsWhenAskedAndRefusesOtherScripts) {
  // Each line feed passes three layers: \\\\n in this source is \\n in the AppleScript text, \n in
  // the shell command, and a real line feed once printf has read it.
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

// Runs a tool as uid/gid 65534 with exactly the given environment, from "/".
testing::Finished run_as_nobody(const std::filesystem::path& tool,
                                const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv{tool.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // exact_env keeps the test's own variables out, and the fixed folder is what the script's pwd
  // reports when it runs as the caller.
  auto ran = testsupport::TestProcess::run_to_end({.argv = argv,
                                                   .env = env,
                                                   .exact_env = true,
                                                   .cwd = "/",
                                                   .run_as = testsupport::RunAs{65534, 65534}},
                                                  testing::kToolLimit);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(ran) << ran.error();
  return ran ? std::move(ran).value() : testing::Finished{};
}

TEST_F(ToolsFolder, OsascriptSetUidCopyRunsOnlyTheAllowedCommandAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "a set-user-ID root copy needs root to make";
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir().c_str(), &vfs), 0);
  // On a nosuid mount the kernel ignores the set-user-ID bit, so the copy would run as 65534 and
  // the root row could not pass.
  if (vfs.f_flag & ST_NOSUID) GTEST_SKIP() << dir() << " is mounted nosuid";
  // A copy, not the fixture's hard link: the mode bits would change the build's own tool.
  const auto tool = dir() / "osascript";
  // Removing drops only this folder's name for the linked file. It has to come first, since
  // copy_file without options fails when the target exists.
  std::filesystem::remove(tool);
  std::filesystem::copy_file(testsupport::standin_program(), tool);
  // The test runs as root and so owns the copy; the leading 4 then makes it run with root's
  // effective ID whoever starts it.
  ASSERT_EQ(::chmod(tool.c_str(), 04755), 0);
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const auto script = dir() / "who.sh";
  // The caller may write here; the tools folder itself stays root's.
  const auto marks = dir() / "marks";
  std::filesystem::create_directory(marks);
  // A separate chmod, because the umask may trim the mode a new folder gets. In the row without a
  // prompt, touch runs as 65534 and needs this write access.
  ASSERT_EQ(::chmod(marks.c_str(), 0777), 0);
  const auto marker = marks / "ran";
  std::ofstream(script) << "id -u\nprintf '%s|%s|%s\\n' \"$PATH\" \"${FOO-unset}\" \"$(pwd)\"\n"
                        << "touch '" << marker.string() << "'\n";
  // /opt/caller and FOO are tracers: they must show up when the command runs as the caller and be
  // gone when it runs as root.
  const std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin:/opt/caller"},
                                               {"FOO", "bar"}};
  const std::string as_admin = admin_statement(script.string(), "p");
  const std::string plain = "do shell script \"/bin/sh '" + script.string() + "'\"";
  struct Row {
    const char* name;
    std::string statement;
    PromptAnswer answer;
    mode_t state_mode;
    int status;
    std::string out;
    std::string err_part;
    bool ran;
  };
  const Row rows[] = {
      {"allowed: root, fixed environment", as_admin, PromptAnswer::Allow, 0644, 0,
       "0\r/usr/bin:/bin:/usr/sbin:/sbin|unset|/\n", "", true},
      {"no prompt: the caller", plain, PromptAnswer::Allow, 0644, 0,
       "65534\r/usr/bin:/bin:/opt/caller|bar|/\n", "", true},
      {"cancelled", as_admin, PromptAnswer::Cancel, 0644, 1, "", "User canceled. (-128)", false},
      {"state others may write", as_admin, PromptAnswer::Allow, 0666, 1, "",
       "osascript (stand-in): set-user-ID copy refused: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A marker left by an earlier row would make a row that must not run its command look as if it
    // had.
    std::filesystem::remove(marker);
    ASSERT_TRUE(state().set_admin_prompt(row.answer).ok());
    // Set after the answer is written, so the tool meets exactly this row's mode whatever the
    // write left.
    ASSERT_EQ(::chmod(state().path().c_str(), row.state_mode), 0);
    auto r = run_as_nobody(tool, {"-e", row.statement}, env);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_EQ(r.out, row.out);
    // An empty err_part is found at position 0 of any text, so the rows that succeed put no
    // condition on standard error.
    EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
    EXPECT_EQ(std::filesystem::exists(marker), row.ran);
  }
}

}  // namespace
}  // namespace vorla::macos_standin
