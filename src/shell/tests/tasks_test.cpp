#include "desktop/shell/tasks.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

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

// The end of the runtime: what runs finishes within the grace, what is queued and whatever comes
// later reports "task failed" (a detached job's failure stands in for it), and a job that outlives
// the grace is reported.
TEST(TaskRuntime, ShutdownLetsRunningWorkEndAndStartsNothingNew) {
  TaskRuntime runtime(1, 1);
  std::promise<void> started;
  std::promise<void> release;
  auto running = runtime.spawn([&] {
    started.set_value();
    release.get_future().wait();
    return 1;
  });
  auto queued = runtime.spawn([] { return 2; });  // the one worker is busy
  started.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
  });
  EXPECT_TRUE(runtime.shutdown(std::chrono::seconds(10)));
  releaser.join();
  EXPECT_EQ(running.wait().value(), 1);
  EXPECT_EQ(queued.wait().error(), "task failed");
  EXPECT_EQ(runtime.spawn([] { return 3; }).wait().error(), "task failed");
  EXPECT_EQ(runtime.spawn_blocking([] { return 4; }).wait().error(), "task failed");
  std::promise<std::string> detached;
  runtime.run_detached([&] { detached.set_value("ran"); }, [&] { detached.set_value("failed"); });
  EXPECT_EQ(detached.get_future().get(), "failed");
}

TEST(TaskRuntime, ShutdownReportsWorkThatOutlivesTheGrace) {
  TaskRuntime runtime(1, 1);
  std::promise<void> started;
  std::promise<void> release;
  auto stuck = runtime.spawn_blocking([&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(runtime.shutdown(std::chrono::milliseconds(20)));
  release.set_value();
  EXPECT_TRUE(stuck.wait());
}

}  // namespace
}  // namespace vorla::desktop
