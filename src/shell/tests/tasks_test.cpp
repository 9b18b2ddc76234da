#include "desktop/tasks.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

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
