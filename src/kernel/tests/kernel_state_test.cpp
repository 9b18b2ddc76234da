// The kernel record's operations: the status replies and their JSON, the generation check, the
// per-start secret and the liveness of a launch against real child processes.
#include "desktop/kernel/kernel_state.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include <chrono>
#include <climits>

#include "desktop/shell/connection_log.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;
using vorla::testsupport::TempDir;
using vorla::testsupport::TestProcess;

// The launch records are brace-initialised, which rejects a narrowing conversion, so the change
// from a signed process id to the unsigned one they hold is made explicitly here.
std::uint32_t pid_of(const TestProcess& p) { return static_cast<std::uint32_t>(p.pid()); }

// One owner for the kernel child: a launch moves from the start to its record to the take-down.
static_assert(!std::is_copy_constructible_v<KernelLaunch>);
// A move that could throw half way might leave a running child with no record that holds its pid.
static_assert(std::is_nothrow_move_constructible_v<KernelLaunch>);

// A fresh state has no kernel and stands at generation 0. In the off status the plain numbers
// print as 0, while the optional ones without a value print as null, so a reader can tell
// "nothing" from "not known".
TEST(KernelStatus, FreshStateAndOffStatus) {
  const KernelState fresh;
  EXPECT_EQ(fresh.running_kernel, nullptr);
  EXPECT_EQ(fresh.start_generation, 0u);
  EXPECT_FALSE(fresh.starting);
  EXPECT_EQ(serialize_kernel_status(kernel_off_status()),
            R"({"ok":true,"relogin":false,"phase":"off","message":"","uploadBps":0,)"
            R"("downloadBps":0,"uploadTotal":0,"downloadTotal":0,"connectedAtMs":0,)"
            R"("proxyConnections":null,"directConnections":null,"memoryBytes":null,"dnsMode":""})");
}

TEST(KernelStatus, SerialisesEveryFieldInOrder) {
  KernelStatus s;
  s.relogin = true;
  s.phase = KernelPhase::On;
  s.upload_bps = 1;
  s.download_bps = 2;
  s.upload_total = 3;
  // The largest value has to come out with all its digits. A detour through a double would round
  // it up to 18446744073709551616, one more than expected below.
  s.download_total = UINT64_MAX;
  s.connected_at_ms = 1'700'000'000'000;
  s.proxy_connections = 4;
  // A zero that is set must print as 0; only an optional without a value prints as null.
  s.direct_connections = 0;
  s.memory_bytes = 5;
  s.dns_mode = "fake-ip";
  EXPECT_EQ(serialize_kernel_status(s),
            R"({"ok":true,"relogin":true,"phase":"on","message":"","uploadBps":1,)"
            R"("downloadBps":2,"uploadTotal":3,"downloadTotal":18446744073709551615,)"
            R"("connectedAtMs":1700000000000,"proxyConnections":4,"directConnections":0,)"
            R"("memoryBytes":5,"dnsMode":"fake-ip"})");
}

// Whatever text a message carries, the reply has to stay valid JSON in valid UTF-8. Chinese passes
// through unescaped, and the lone byte FF is replaced by U+FFFD, the bytes EF BF BD.
TEST(KernelStatus, MessagesAreEscaped) {
  struct Row {
    const char* name;
    std::string message;
    // Written with its surrounding quotes, exactly as it stands in the reply.
    std::string json;
  } rows[] = {
      {"quotes and backslash", R"(say "hi" \ )", R"("say \"hi\" \\ ")"},
      {"control characters", "a\nb\tc\x01", R"("a\nb\tc\u0001")"},
      {"Chinese", "内核已停止。", R"("内核已停止。")"},
      {"not UTF-8", "log \xff tail", "\"log \xEF\xBF\xBD tail\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KernelStatus s = kernel_off_status();
    s.message = row.message;
    // The key in front and the comma behind pin both ends of the value, so a message with extra
    // text at its end would not match.
    EXPECT_NE(serialize_kernel_status(s).find(R"("message":)" + row.json + ","), std::string::npos)
        << serialize_kernel_status(s);
  }
}

// Building a failed status also writes to the connection log in the given directory, so the test
// reads that log back from disk.
TEST(KernelStatus, FailedStatusLogsOneErrorLine) {
  TempDir dir;
  const KernelStatus s = kernel_failed_status(dir.path(), "内核没有在限定时间内就绪。");
  EXPECT_FALSE(s.ok);
  EXPECT_FALSE(s.relogin);
  EXPECT_EQ(s.phase, KernelPhase::Failed);
  EXPECT_EQ(s.message, "内核没有在限定时间内就绪。");
  EXPECT_EQ(s.proxy_connections, std::nullopt);
  const auto log = load_connection_log_file(dir.path());
  // Fatal on failure, because the checks below index the first entry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "error");
  EXPECT_EQ(log[0].message, "内核没有在限定时间内就绪。");

  // An unwritable log changes nothing in the answer.
  const KernelStatus again = kernel_failed_status(dir / "absent", "x");
  EXPECT_EQ(again.phase, KernelPhase::Failed);
}

// A generation taken earlier stays current only until the counter moves: 0 is current at first,
// and after one raise 0 is stale and 1 is current.
TEST(KernelState, GenerationCurrentFollowsEveryRaise) {
  Guarded<KernelState> state;
  EXPECT_TRUE(generation_current(state, 0));
  // A disconnect with no kernel running still raises the generation.
  state.update([](KernelState& k) { ++k.start_generation; });
  EXPECT_FALSE(generation_current(state, 0));
  EXPECT_TRUE(generation_current(state, 1));
}

TEST(KernelState, SecretsAreFreshLowerCaseHex) {
  const std::optional<std::string> a = random_secret_hex();
  const std::optional<std::string> b = random_secret_hex();
  // Each call can come back without a value, so both are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const std::string& s : {*a, *b}) {
    // 32 hex digits stand for 16 bytes.
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

// For a child of this process, kernel_alive does more than look: the call that finds the child
// ended also collects it and keeps its wait status in the launch, which is why it takes a launch
// it can change.
TEST(KernelAlive, OwnChildRecordsItsExitOnce) {
  auto child = TestProcess::start({.argv = {"/bin/sh", "-c", "exit 3"}});
  ASSERT_TRUE(child) << child.error();
  KernelLaunch launch = OwnChild{pid_of(*child), std::nullopt};
  // The shell ends at a moment of its own, so the question is repeated for up to ten seconds,
  // until the answer turns to dead.
  ASSERT_TRUE(testsupport::eventually([&] { return !kernel_alive(launch); }, 10s, 10ms));
  // kernel_alive has already collected the child behind the handle's back. The handle must be
  // told, since the system may give the freed pid to another process.
  child->mark_reaped();
  const auto& own = std::get<OwnChild>(launch);
  ASSERT_TRUE(own.wait_status.has_value());
  // The record holds the raw wait status, not the exit code, so the macros have to unpack it, and
  // the exit code means something only after a normal exit.
  EXPECT_TRUE(WIFEXITED(*own.wait_status));
  EXPECT_EQ(WEXITSTATUS(*own.wait_status), 3);
  // Asked again: still dead, from the record (a second waitpid would fail anyway).
  EXPECT_FALSE(kernel_alive(launch));
  EXPECT_EQ(std::get<OwnChild>(launch).wait_status, own.wait_status);
}

TEST(KernelAlive, RunningChildAndHelperRuns) {
  auto sleeper = TestProcess::start({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(sleeper) << sleeper.error();
  KernelLaunch own = OwnChild{pid_of(*sleeper), std::nullopt};
  EXPECT_TRUE(kernel_alive(own));
  // A child that still runs must leave the record empty; a value here would stand for an exit.
  EXPECT_FALSE(std::get<OwnChild>(own).wait_status.has_value());

  auto gone = TestProcess::start({.argv = {"/bin/true"}});
  ASSERT_TRUE(gone) << gone.error();
  const std::uint32_t gone_pid = pid_of(*gone);
  // An ended child stays a zombie until it is waited for, and signal 0 still succeeds on a zombie.
  // Without this wait the "reaped pid" row could find the process alive.
  gone->wait();

  struct Row {
    const char* name;
    // The edge values matter because kill gives them other meanings: 0 addresses the caller's own
    // process group, and 2147483648 turns negative as a signed pid and would address a group too.
    // Either could make a launch look alive that has no such process.
    std::uint32_t pid;
    bool alive;
  } rows[] = {
      {"a live process", pid_of(*sleeper), true},
      // pid 1 belongs to root: as root signal 0 succeeds, as a user it fails with EPERM.
      {"another user's process", 1, true},
      {"a reaped pid", gone_pid, false},
      {"pid 0 is never signalled", 0, false},
      {"above the signed range", static_cast<std::uint32_t>(INT_MAX) + 1u, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A helper's launch is built from a pid alone, so there is no wait status to check afterwards.
    KernelLaunch helper = HelperRun{row.pid};
    EXPECT_EQ(kernel_alive(helper), row.alive);
  }
}

}  // namespace
}  // namespace vorla::desktop
