/*
 * Tests the watch that stops the kernel once the client process has been gone for a grace period,
 * and the housekeeping that notices a kernel ending by itself. Real child processes play kernel
 * and client, while the instants given to tick are computed, so the grace period passes without
 * waiting. Both paths end alike: the kernel's pid moves to last_mihomo_pid and the watch is
 * disarmed. The last test is separate and checks, row by row, how netstat lines are parsed and
 * which routes count as owned.
 */
#include "tunhelper/watch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_root.hpp"
#include "testsupport/test_process.hpp"
#include "tunhelper/platform.hpp"
#include "tunhelper/routes.hpp"

namespace vorla::tunhelper::watch {
namespace {

using namespace std::chrono_literals;
using testing::TestRoot;

// A child running /bin/sleep; returns once it has exec'd, so its executable is sleep.
pid_t start_sleep() {
  // Between fork and exec the child still runs the test binary, so a check against /bin/sleep
  // would not match yet.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  (void)testsupport::eventually([&] { return platform::process_runs(pid, "/bin/sleep"); }, 2s, 5ms);
  return pid;
}

// Gives the pid of a process that has ended and been collected. Without the waitpid the child
// would remain as a zombie, and its pid would still exist for a signal-0 probe.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Members are built in declaration order, and each initializer uses earlier ones: layout and tools
// need root, daemon needs layout and tools. Nothing here creates the no-tools folder, so a program
// looked up through these paths is not found and the machine's own routes stay out of the test.
struct WatchFixture {
  explicit WatchFixture(const char* name)
      : root(name),
        layout(install::Layout::from_roots(root / "Library/Application Support/net.vorlane.client",
                                           root / "tun.sock", root / "job.plist")),
        tools(tools::ToolPaths::in_folder(root / "no-tools")),
        daemon{layout, tools, {}, {}, {}, {}} {}
  TestRoot root;
  install::Layout layout;
  tools::ToolPaths tools;
  Daemon daemon;
};

TEST(HelperWatch, FiresAfterTheGracePeriodAndClearsTheRecord) {
  WatchFixture f("watch-fire");
  const pid_t kernel = start_sleep();
  const pid_t gui = dead_pid();
  f.daemon.state.state.mihomo_pid = static_cast<std::uint32_t>(kernel);
  f.daemon.state.state.gui_pid = static_cast<std::uint32_t>(gui);
  const auto t0 = Clock::now();
  // No rearm comes first: a newly built Daemon already watches the recorded gui_pid. This tick
  // only notes the time, and the grace period counts from it, not from the moment the process
  // ended.
  EXPECT_FALSE(tick(f.daemon, t0));  // first seen gone
  EXPECT_TRUE(f.daemon.watch.gone_since.has_value());
  EXPECT_FALSE(tick(f.daemon, t0 + 2499ms));
  EXPECT_TRUE(platform::process_runs(kernel, "/bin/sleep"));
  // The limit is inclusive: 2499 ms after the first sighting is too early, exactly 2500 ms fires.
  EXPECT_TRUE(tick(f.daemon, t0 + 2500ms));
  EXPECT_TRUE(platform::process_gone(kernel));
  const auto& s = f.daemon.state.state;
  EXPECT_FALSE(s.mihomo_pid);
  EXPECT_FALSE(s.gui_pid);
  EXPECT_EQ(s.last_mihomo_pid, static_cast<std::uint32_t>(kernel));
  auto saved = install::load_state(f.layout.state_file);
  ASSERT_TRUE(saved.ok());
  // The file must match the state in memory, so a restarted helper would not load the stopped
  // kernel as a running one.
  EXPECT_EQ(*saved, s);
  EXPECT_FALSE(f.daemon.watch.armed);
  EXPECT_FALSE(tick(f.daemon, t0 + 10s));  // disarmed
}

TEST(HelperWatch, AliveAgainOrUnarmedDoesNothing) {
  WatchFixture f("watch-alive");
  const pid_t kernel = start_sleep();
  f.daemon.state.state.mihomo_pid = static_cast<std::uint32_t>(kernel);
  f.daemon.state.state.gui_pid = static_cast<std::uint32_t>(dead_pid());
  const auto t0 = Clock::now();
  // Starts the grace period, so that the tick at 5 s would fire if the gone time were kept.
  EXPECT_FALSE(tick(f.daemon, t0));
  // The caller that was served last is alive: the gone time is cleared.
  rearm(f.daemon.watch, f.daemon.state.state, ::getpid());
  EXPECT_FALSE(tick(f.daemon, t0 + 5s));
  EXPECT_FALSE(f.daemon.watch.gone_since.has_value());
  // No kernel recorded: never fires.
  f.daemon.state.state.mihomo_pid.reset();
  // The caller is dead again and 5 s exceed the grace period, so only the absent kernel pid can
  // hold the watch back.
  rearm(f.daemon.watch, f.daemon.state.state, dead_pid());
  EXPECT_FALSE(tick(f.daemon, t0));
  EXPECT_FALSE(tick(f.daemon, t0 + 5s));
  // Neither half of the test may have stopped the kernel. It is no longer in the record either, so
  // the test has to end and collect it itself.
  EXPECT_TRUE(platform::process_runs(kernel, "/bin/sleep"));
  ::kill(kernel, SIGKILL);
  int status = 0;
  ::waitpid(kernel, &status, 0);
}

TEST(HelperWatch, HousekeepingRecordsAKernelThatDied) {
  WatchFixture f("watch-housekeeping");
  pid_t kernel = ::fork();
  // The test must not wait for this child: housekeeping has to find it ended. As the child may
  // still be running at the first pass, the call is repeated for up to 5 s.
  if (kernel == 0) ::_exit(0);
  f.daemon.state.state.mihomo_pid = static_cast<std::uint32_t>(kernel);
  // Set by hand so that the check for false below shows a change made by housekeeping.
  f.daemon.watch.armed = true;
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        housekeeping(f.daemon);
        return !f.daemon.state.state.mihomo_pid;
      },
      5s, 5ms));
  EXPECT_EQ(f.daemon.state.state.last_mihomo_pid, static_cast<std::uint32_t>(kernel));
  EXPECT_FALSE(f.daemon.watch.armed);
  EXPECT_TRUE(install::load_state(f.layout.state_file).ok());
}

TEST(HelperRoutes, OnlyOwnedRowsArePlanned) {
  struct Row {
    const char* line;
    std::optional<routes::RouteRow> row;
    bool owned;
  };
  const Row rows[] = {
      {"0.0.0.0/1          198.18.0.1         UGSc             utun198",
       routes::RouteRow{"0.0.0.0/1", "utun198"}, true},
      {"0.0.0.0/1          198.18.0.1         UGSc             en0",
       routes::RouteRow{"0.0.0.0/1", "en0"}, false},
      {"128.0.0.0/1 x y utun198 extra", routes::RouteRow{"128.0.0.0/1", "utun198"}, true},
      {"1.0.0.0  x y utun198", routes::RouteRow{"1.0.0.0", "utun198"}, false},
      {"1.2.3.4/8  x y utun198", routes::RouteRow{"1.2.3.4/8", "utun198"}, false},
      // netstat's short forms name the same networks.
      {"0/1 x y utun198", routes::RouteRow{"0/1", "utun198"}, true},
      {"0.0/1 x y utun198", routes::RouteRow{"0.0/1", "utun198"}, true},
      {"1 x y utun198", routes::RouteRow{"1", "utun198"}, true},
      {"1/8 x y utun198", routes::RouteRow{"1/8", "utun198"}, true},
      {"2/7 x y utun198", routes::RouteRow{"2/7", "utun198"}, true},
      {"4/6 x y utun198", routes::RouteRow{"4/6", "utun198"}, true},
      {"8/5 x y utun198", routes::RouteRow{"8/5", "utun198"}, true},
      {"16/4 x y utun198", routes::RouteRow{"16/4", "utun198"}, true},
      {"32/3 x y utun198", routes::RouteRow{"32/3", "utun198"}, true},
      {"64/2 x y utun198", routes::RouteRow{"64/2", "utun198"}, true},
      {"128.0/1 x y utun198", routes::RouteRow{"128.0/1", "utun198"}, true},
      {"128/1 x y utun198", routes::RouteRow{"128/1", "utun198"}, true},
      {"0/1 x y en0", routes::RouteRow{"0/1", "en0"}, false},
      {"1 x y UTUN198", routes::RouteRow{"1", "UTUN198"}, false},
      // Other networks, hosts and texts that are no network.
      {"1/9 x y utun198", routes::RouteRow{"1/9", "utun198"}, false},
      {"2 x y utun198", routes::RouteRow{"2", "utun198"}, false},
      {"128.0 x y utun198", routes::RouteRow{"128.0", "utun198"}, false},
      {"1.0.0.1/8 x y utun198", routes::RouteRow{"1.0.0.1/8", "utun198"}, false},
      {"0.0.0.0 x y utun198", routes::RouteRow{"0.0.0.0", "utun198"}, false},
      {"default x y utun198", routes::RouteRow{"default", "utun198"}, false},
      {"224.0.0/4 x y utun198", routes::RouteRow{"224.0.0/4", "utun198"}, false},
      {"01/8 x y utun198", routes::RouteRow{"01/8", "utun198"}, false},
      {"1./8 x y utun198", routes::RouteRow{"1./8", "utun198"}, false},
      {"1.0.0.0.0/8 x y utun198", routes::RouteRow{"1.0.0.0.0/8", "utun198"}, false},
      {"256/1 x y utun198", routes::RouteRow{"256/1", "utun198"}, false},
      {"0/33 x y utun198", routes::RouteRow{"0/33", "utun198"}, false},
      {"0/ x y utun198", routes::RouteRow{"0/", "utun198"}, false},
      {"Destination        Gateway            Flags               Netif Expire",
       routes::RouteRow{"Destination", "Netif"}, false},
      {"Internet:", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    auto got = routes::parse_netstat(row.line);
    EXPECT_EQ(got, row.row);
    // Lines with fewer than four columns give no row, so their `owned` value is not used. The
    // header line does parse, and is turned down only by the ownership check.
    if (got) {
      EXPECT_EQ(routes::routes_owned_by_us(*got), row.owned);
    }
  }
  // Duplicates stay, one command for each entry, because a table can list the same network twice.
  // The program name is the first element of each command line.
  EXPECT_EQ(routes::delete_plan({"0.0.0.0/1", "0.0.0.0/1"}),
            (std::vector<std::vector<std::string>>{
                {"route", "-n", "delete", "0.0.0.0/1", "-ifscope", "utun198"},
                {"route", "-n", "delete", "0.0.0.0/1", "-ifscope", "utun198"}}));
}

}  // namespace
}  // namespace vorla::tunhelper::watch
