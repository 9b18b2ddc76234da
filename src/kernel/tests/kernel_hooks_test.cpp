// The shell's calls into the kernel's take-down, on a data folder where no kernel ever ran.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/proxy_hooks.hpp"
#include "test_dir.hpp"

namespace vorla::desktop {
namespace {

TEST(KernelHooks, NothingToStopLeavesTheDataFolderEmpty) {
  testing::TestDir tmp;
  stop_helper_kernel(tmp.path());
  Guarded<KernelState> kernel_state;
  disconnect_cleanup(kernel_state, tmp.path());
  EXPECT_EQ(kernel_state.get().running_kernel, nullptr);
  EXPECT_FALSE(kernel_state.get().starting);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vorla::desktop
