// The shared test support: folders vanish with their owner, a started child never outlives its
// owner, whatever state it is in, a child runs as the user and with the environment it is given,
// and a private tools folder keeps its simulated Mac to itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TempDir, RemovedWithItsOwnerEvenWhenMadeReadOnly) {
  fs::path kept;
  {
    TempDir dir("testsupport");
    kept = dir.path();
    write_file(dir / "sub/file", "bytes");
    EXPECT_EQ(read_file(dir / "sub/file"), "bytes");
    ::chmod(dir.path().c_str(), 0500);
  }
  EXPECT_FALSE(fs::exists(kept));

  TempDir outer;
  {
    TempDir inner(outer / "made/here", "x");
    EXPECT_EQ(inner.path().parent_path(), outer / "made/here");
    kept = inner.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestProcess, OwnsItsChild) {
  struct Row {
    const char* name;
    std::string script;  // prints "ready" once it is in the state the row is about
    int status;          // after stop(); -1: ended by a signal
  } rows[] = {
      {"ends on its own", "echo ready; exit 3", 3},
      {"ends on SIGTERM", "echo ready; exec sleep 30", -1},
      {"ignores SIGTERM, gets SIGKILL", "trap '' TERM; echo ready; sleep 30", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = TestProcess::start(
        {.argv = {"/bin/sh", "-c", row.script}, .out = Stream::pipe(), .own_group = true});
    ASSERT_TRUE(p) << p.error();
    std::string buffer;
    ASSERT_EQ(read_line(p->stdout_fd(), buffer, 10s), "ready");
    // A child that ends on its own is waited for first (a stop right after "ready" could beat its
    // exit); stop() then reports the status it ended with.
    if (row.status >= 0) {
      EXPECT_EQ(p->wait_exit(10s), row.status);
    }
    // A child that ignores SIGTERM can only have ended by the SIGKILL after the grace period.
    EXPECT_EQ(p->stop(300ms), row.status);
    EXPECT_FALSE(p->running());
  }
}

TEST(TestProcess, PipesEnvironmentFolderAndStartFailure) {
  TempDir dir;
  auto p = TestProcess::start(
      {.argv = {"/bin/sh", "-c", "read x; echo \"$x $GREETING $(pwd)\"; echo e >&2"},
       .env = {{"GREETING", "hi"}},
       .cwd = dir.path(),
       .in = Stream::pipe(),
       .out = Stream::pipe(),
       .err = Stream::file(dir / "err")});
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(::write(p->stdin_fd(), "ping\n", 5), 5);
  std::string buffer;
  EXPECT_EQ(read_line(p->stdout_fd(), buffer, 10s), "ping hi " + dir.path().string());
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(read_file(dir / "err"), "e\n");
  EXPECT_EQ(read_line(p->stdout_fd(), buffer, 1s), std::nullopt);  // the stream has ended

  auto missing = TestProcess::start({.argv = {(dir / "no-such-program").string()}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

TEST(TestProcess, RunsAsTheGivenUserWithNoOtherGroups) {
  const ProcessOptions as_nobody{
      .argv = {"/bin/sh", "-c", "id -u; id -g; id -G"}, .cwd = "/", .run_as = RunAs{65534, 65534}};
  auto r = TestProcess::run_to_end(as_nobody, 10s);
  if (::geteuid() == 0) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 0) << r->err;
    // The test's own supplementary groups (root's 0, at least) are gone.
    EXPECT_EQ(r->out, "65534\n65534\n65534\n");
  } else {
    // Only root may change its user: the start says so instead of running as the test's user.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot run /bin/sh as uid 65534 gid 65534: Operation not permitted");
  }
}

TEST(TestProcess, InheritedOrExactEnvironment) {
  ASSERT_EQ(::setenv("VORLA_TESTSUPPORT_INHERITED", "yes", 1), 0);
  struct Row {
    const char* name;
    bool exact;
    bool inherited_seen;
  } rows[] = {
      {"over the inherited environment", false, true},
      {"exactly the given variables", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = TestProcess::run_to_end(
        {.argv = {"/usr/bin/env"}, .env = {{"GIVEN", "1"}, {"LANG", "C"}}, .exact_env = row.exact},
        10s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.find("VORLA_TESTSUPPORT_INHERITED=yes\n") != std::string::npos,
              row.inherited_seen)
        << r->out;
    EXPECT_NE(r->out.find("GIVEN=1\n"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("LANG=C\n"), std::string::npos) << r->out;  // given wins
    if (row.exact) {
      EXPECT_EQ(r->out, "GIVEN=1\nLANG=C\n");
    }
  }
  ::unsetenv("VORLA_TESTSUPPORT_INHERITED");
}

TEST(TestProcess, RunToEndFeedsInputAndCollectsBothStreams) {
  const std::string big(300000, 'x');  // more than a pipe holds, in each direction
  struct Row {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    bool merged;  // standard error into standard output
    int status;
    std::string out;
    std::string err;
  } rows[] = {
      {"input back as output", "cat", "a\nb\n", false, 0, "a\nb\n", ""},
      {"no input: standard input is empty", "cat; echo end", std::nullopt, false, 0, "end\n", ""},
      {"both streams full at once", "cat | tee /dev/stderr", big, false, 0, big, big},
      {"input it never reads", "exit 4", big, false, 4, "", ""},
      {"death by a signal", "echo before; kill -KILL $$", std::nullopt, false, -1, "before\n", ""},
      {"errors in the output", "echo a; echo b >&2; echo c", std::nullopt, true, 0, "a\nb\nc\n",
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r =
        TestProcess::run_to_end({.argv = {"/bin/sh", "-c", row.script},
                                 .err = row.merged ? Stream::same_as_stdout() : Stream::inherit()},
                                30s, row.input);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->out.size(), row.out.size());
    EXPECT_TRUE(r->out == row.out) << r->out.substr(0, 200);
    EXPECT_EQ(r->err.size(), row.err.size());
    EXPECT_TRUE(r->err == row.err) << r->err.substr(0, 200);
  }
}

TEST(TestProcess, RunToEndEndsAChildThatOutlivesTheLimit) {
  auto r = TestProcess::run_to_end(
      {.argv = {"/bin/sh", "-c", "echo $$; echo waiting >&2; exec sleep 30"}}, 300ms);
  ASSERT_FALSE(r);
  const std::string& text = r.error();
  EXPECT_NE(text.find("/bin/sh did not end within 300 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("its errors: \"waiting\n\""), std::string::npos) << text;
  const auto quote = text.find("its output: \"");
  ASSERT_NE(quote, std::string::npos) << text;
  const pid_t pid = static_cast<pid_t>(std::atoi(text.c_str() + quote + 13));
  ASSERT_GT(pid, 0) << text;
  // Killed and reaped before the call returned: no such process any more.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Eventually, AsksUntilTheConditionHoldsOrTheTimeIsUp) {
  struct Row {
    const char* name;
    int holds_on;  // the ask that first holds; 0: never
    std::chrono::milliseconds limit;
    bool result;
  } rows[] = {
      {"holds at once", 1, 10s, true},
      {"holds on the third ask", 3, 10s, true},
      {"never holds", 0, 100ms, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int asked = 0;
    const bool held = eventually([&] { return ++asked == row.holds_on; }, row.limit, 5ms);
    EXPECT_EQ(held, row.result);
    if (row.holds_on > 0) {
      EXPECT_EQ(asked, row.holds_on);
    } else {
      EXPECT_GE(asked, 2);  // asked again at the deadline
    }
  }
}

TEST(StandinTools, EachFolderKeepsItsOwnSimulatedMac) {
  TempDir dir("standin-tools");
  auto first = StandinTools::make(dir / "first");
  ASSERT_TRUE(first) << first.error();
  auto second = StandinTools::make(dir / "second");
  ASSERT_TRUE(second) << second.error();
  for (const char* name : macos_standin::kToolNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ(::access(first->tool(name).c_str(), X_OK), 0);
    EXPECT_FALSE(std::filesystem::is_symlink(first->tool(name)));
  }

  auto listed = TestProcess::run_to_end(
      {.argv = {first->tool("networksetup").string(), "-listallnetworkservices"}}, 10s);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->status, 0) << listed->err;
  EXPECT_EQ(listed->out,
            "An asterisk (*) denotes that a network service is disabled.\n"
            "Wi-Fi\n*Bluetooth PAN\nThunderbolt Bridge\n");
  const auto calls = [](const StandinTools& tools) {
    auto mac = tools.state().read();
    EXPECT_TRUE(mac) << (mac ? "" : mac.error());
    return mac ? mac->networksetup_calls : std::vector<std::vector<std::string>>{};
  };
  EXPECT_EQ(calls(*first), (std::vector<std::vector<std::string>>{{"-listallnetworkservices"}}));
  EXPECT_TRUE(calls(*second).empty());
  EXPECT_FALSE(
      std::filesystem::exists(standin_program().parent_path() / macos_standin::kStateFileName));

  // Made again over itself: a fresh Mac.
  auto again = StandinTools::make(first->path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(calls(*again).empty());
}

}  // namespace
}  // namespace vorla::testsupport
