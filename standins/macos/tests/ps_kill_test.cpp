// ps reading real processes and kill signalling them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "tools_fixture.hpp"

extern char** environ;

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// posix_spawn returns an error number rather than setting errno, and the callers catch the -1 with
// ASSERT_GT. A sleeper left behind by a failed assertion ends by itself after 30 s.
pid_t start_sleeper() {
  pid_t pid = -1;
  char arg0[] = "/bin/sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  if (::posix_spawn(&pid, arg0, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
  return s;
}

// The first letter of `ps -o stat=` once it is `letter`, or the last one seen after 5 s.
std::string wait_for_state(const ToolsFolder& tools, pid_t pid, char letter) {
  std::string seen;
  (void)testsupport::eventually(
      [&] {
        seen = trimmed(tools.run_tool("ps", {"-o", "stat=", "-p", std::to_string(pid)}).out);
        return !seen.empty() && seen[0] == letter;
      },
      std::chrono::seconds(5));
  // substr(0, 1) of an empty string is empty and does not throw, so a process that was never seen
  // gives "".
  return seen.substr(0, 1);
}

TEST_F(ToolsFolder, PsGivesTheStateOfRealProcesses) {
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  EXPECT_EQ(wait_for_state(*this, child, 'S'), "S");
  auto r = run("ps", {"-o", "stat=", "-p", std::to_string(child)});
  EXPECT_EQ(r.status, 0);

  r = run("ps", {"-o", "pid,comm", "-p", std::to_string(child)});
  // The pid is padded to five columns and a space follows: 123 gets two spaces of padding, then "
  // /bin/sleep". The min keeps the unsigned subtraction from wrapping for pids of six digits or
  // more.
  EXPECT_EQ(r.out, "PID   COMM\n" + std::to_string(child) + std::string(5 - std::min<std::size_t>(5, std::to_string(child).size()), ' ') + " /bin/sleep\n");

  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Ended but not reaped yet: a zombie.
  EXPECT_EQ(wait_for_state(*this, child, 'Z'), "Z");
  int status = 0;
  // Reaping removes the zombie's entry; only after this can ps find no such process and exit with
  // 1.
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  r = run("ps", {"-o", "stat=", "-p", std::to_string(child)});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(run("ps", {"-o", "bogus=", "-p", "1"}).status, 1);
}

TEST_F(ToolsFolder, KillSendsRealSignals) {
  const pid_t child = start_sleeper();
  ASSERT_GT(child, 0);
  auto r = run("kill", {"-TERM", std::to_string(child)});
  EXPECT_EQ(r.status, 0) << r.err;
  int status = 0;
  // Blocks until the signal has ended the child, and reaps it, which the "gone process" row below
  // relies on.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A bad target exits with 1, a bad command line with 2.
  const Row rows[] = {
      {"gone process", {"-TERM", std::to_string(child)}, 1,
       "kill: " + std::to_string(child) + ": No such process\n"},
      {"not a pid", {"-TERM", "abc"}, 1, "kill: illegal process id: abc\n"},
      {"unknown signal", {"-BOGUS", "1"}, 2, "kill: unknown signal BOGUS; valid signals:\n"},
      {"no pid", {"-TERM"}, 2, "usage: kill"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r = run("kill", row.args);
    EXPECT_EQ(r.status, row.status);
    // rfind from position 0 is a prefix test, so a row may give just the start of a longer message
    // such as the signal list.
    EXPECT_EQ(r.err.rfind(row.err, 0), 0u) << r.err;
  }
}

}  // namespace
}  // namespace vorla::macos_standin
