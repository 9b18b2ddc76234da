// The shared test support: folders vanish with their owner, a started child never outlives its
// owner, whatever state it is in, a child runs as the user and with the environment it is given,
// and a private tools folder keeps its simulated Mac to itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.hpp"
#include "testsupport/own_network.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

extern char** environ;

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

// The kernel tests hand children to code that inspects or reaps them itself.
TEST(TestProcess, ZombieLeftForOthersAndChildHandedOver) {
  auto zombie = TestProcess::start({.argv = {"/bin/sh", "-c", "exit 5"}});
  ASSERT_TRUE(zombie) << zombie.error();
  ASSERT_TRUE(zombie->wait_until_zombie(10s));
  std::string stat = read_file("/proc/" + std::to_string(zombie->pid()) + "/stat");
  ASSERT_NE(stat.rfind(')'), std::string::npos) << stat;
  EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "Z") << stat;
  EXPECT_EQ(zombie->wait(), 5);  // still ours to reap

  auto running = TestProcess::start({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->wait_until_zombie(50ms));

  const pid_t handed = [] {
    auto p = TestProcess::start({.argv = {"/bin/sh", "-c", "exit 7"}});
    EXPECT_TRUE(p) << p.error();
    if (!p) return pid_t{-1};
    EXPECT_TRUE(p->wait_until_zombie(10s));
    p->mark_reaped();
    EXPECT_EQ(p->wait(), -1);
    EXPECT_FALSE(p->running());
    return p->pid();
  }();  // the owner is gone without reaping it
  ASSERT_GT(handed, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(handed, &status, 0), handed);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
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

// A port taken on this machine is free again in the test's own network, whose loopback works.
TEST(OwnNetwork, APortTakenOutsideIsTheTestsOwnInside) {
  const auto listener = [](std::uint16_t port) {
    auto fd = std::make_unique<UniqueFd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd->get(), 4) != 0 ||
        ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return std::pair{std::unique_ptr<UniqueFd>(), std::uint16_t{0}};
    }
    return std::pair{std::move(fd), ntohs(a.sin_port)};
  };
  auto [outside, port] = listener(0);
  ASSERT_TRUE(outside);
  const std::string why = enter_own_network();
  ASSERT_EQ(why, "");
  auto [inside, same] = listener(port);
  ASSERT_TRUE(inside) << "port " << port << " is not free in the own network";
  EXPECT_EQ(same, port);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
}

// Run only by SkipsFailOnlyUnderCi, in a child of this suite.
TEST(CiSkips, DISABLED_SkipsItself) { GTEST_SKIP() << "probe"; }

TEST(CiSkips, SkipsFailOnlyUnderCi) {
  struct Row {
    const char* name;
    std::optional<std::string> ci;  // none: not set
    int status;
    const char* verdict;
  } rows[] = {
      {"no CI", std::nullopt, 0, "[  SKIPPED ] CiSkips.DISABLED_SkipsItself"},
      {"CI=false", "false", 0, "[  SKIPPED ] CiSkips.DISABLED_SkipsItself"},
      {"CI=true", "true", 1, "[  FAILED  ] CiSkips.DISABLED_SkipsItself"},
      {"CI=1", "1", 1, "[  FAILED  ] CiSkips.DISABLED_SkipsItself"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The suite's own environment without CI, then the row's.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos && entry.substr(0, eq) != "CI") {
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    if (row.ci) env["CI"] = *row.ci;
    auto r = TestProcess::run_to_end(
        {.argv = {"/proc/self/exe", "--gtest_filter=CiSkips.DISABLED_SkipsItself",
                  "--gtest_also_run_disabled_tests"},
         .env = env,
         .exact_env = true,
         .err = Stream::same_as_stdout()},
        30s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, row.status) << r->out;
    EXPECT_NE(r->out.find(row.verdict), std::string::npos) << r->out;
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
