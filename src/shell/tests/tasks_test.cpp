#include "desktop/shell/tasks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace vorla::desktop {
namespace {

TEST(TaskRuntime, SpawnAndAwaitValuesVoidAndFailures) {
  TaskRuntime runtime(2, 1);
  auto value = runtime.spawn([] { return 41 + 1; });
  auto blocking = runtime.spawn_blocking([] { return std::string("done"); });
  int side = 0;
  auto nothing = runtime.spawn([&side] { side = 7; });
  auto thrown = runtime.spawn([]() -> int { throw std::runtime_error("x"); });
  EXPECT_EQ(value.wait().value(), 42);
  EXPECT_EQ(blocking.wait().value(), "done");
  EXPECT_TRUE(nothing.wait());
  EXPECT_EQ(side, 7);
  auto failed = thrown.wait();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "task failed");
}

// Detached jobs: each leaves exactly one message (its own, or its failure's in its place), and
// whatever arrives after the receiver closed its mailbox is dropped without blocking the job.
TEST(DetachedJobs, OneMessageEachAndLateOnesDropped) {
  auto mailbox = std::make_shared<Mailbox<std::string>>();
  spawn_detached([mailbox] { (void)mailbox->send("done"); },
                 [mailbox] { (void)mailbox->send("failed"); });
  spawn_detached([]() -> void { throw std::runtime_error("x"); },
                 [mailbox] { (void)mailbox->send("failed"); });
  std::multiset<std::string> got;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> m =
        mailbox->receive_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(m);
    got.insert(*m);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"done", "failed"}));
  mailbox->close();
  EXPECT_FALSE(mailbox->send("late"));
  EXPECT_EQ(mailbox->receive_until(std::chrono::steady_clock::now()), std::nullopt);
}

TEST(TaskRuntime, TaskAwaitsBlockingJob) {
  TaskRuntime runtime(1, 1);
  auto outer = runtime.spawn([&runtime] {
    auto inner = runtime.spawn_blocking([] { return 5; });
    return inner.wait().value() * 2;
  });
  EXPECT_EQ(outer.wait().value(), 10);
}

}  // namespace
}  // namespace vorla::desktop
