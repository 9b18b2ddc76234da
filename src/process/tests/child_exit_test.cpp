// Waiting for an own child's exit: told as it happens, bounded by the limit, and the child left
// for the caller to reap.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>

#include "desktop/process/child_exit.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;
using vorla::testsupport::TestProcess;

TestProcess child(std::vector<std::string> argv) {
  auto started = TestProcess::start({.argv = std::move(argv)});
  // An ASSERT macro cannot be used in a function that returns a value, so a failed start is
  // thrown, which fails the test.
  if (!started) throw std::runtime_error(started.error());
  return std::move(started).value();
}

std::uint32_t pid_of(const TestProcess& p) { return static_cast<std::uint32_t>(p.pid()); }

TEST(ChildExit, AnExitIsSeenWhenItHappensAndLeftToReap) {
  TestProcess p = child({"/bin/sh", "-c", "sleep 0.2; exit 3"});
  const auto start = std::chrono::steady_clock::now();
  const ChildExitWait waited = wait_child_exit(pid_of(p), 60s);
  if (waited == ChildExitWait::Unsupported) GTEST_SKIP() << "this system cannot watch a child";
  EXPECT_EQ(waited, ChildExitWait::Exited);
  // The child ends after about 0.2 s, so half of the 60 s limit leaves room for a slow machine and
  // still tells an early return from a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the wait ran to its limit";
  // Status 3 can be collected only while the child is still unreaped.
  EXPECT_EQ(p.wait(), 3) << "the child was reaped by the wait";
}

TEST(ChildExit, AChildAlreadyEndedAndOneStillRunning) {
  TestProcess ended = child({"/bin/sh", "-c", "exit 5"});
  // The exit is over before the wait begins, so the wait must notice a past exit and not just a
  // new one.
  ASSERT_TRUE(ended.wait_until_zombie(10s));
  const ChildExitWait waited = wait_child_exit(pid_of(ended), 60s);
  if (waited == ChildExitWait::Unsupported) GTEST_SKIP() << "this system cannot watch a child";
  EXPECT_EQ(waited, ChildExitWait::Exited);
  EXPECT_EQ(ended.wait(), 5);

  TestProcess running = child({"/bin/sleep", "30"});
  EXPECT_EQ(wait_child_exit(pid_of(running), 50ms), ChildExitWait::TimedOut);
  EXPECT_TRUE(running.running());
  // Pid 0 names no child to watch and must give Unsupported, not run to the limit.
  EXPECT_EQ(wait_child_exit(0, 50ms), ChildExitWait::Unsupported);
}

}  // namespace
}  // namespace vorla::desktop
