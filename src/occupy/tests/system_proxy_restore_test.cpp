// Start-up recovery of the system proxy when no backup was left.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/proxy_hooks.hpp"
#include "test_dir.hpp"

namespace vorla::desktop {
namespace {

TEST(SystemProxyRestore, NoBackupIsNothingToRestore) {
  testing::TestDir tmp;
  auto restored = restore_system_proxy(tmp.path());
  EXPECT_TRUE(restored) << restored.error();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace vorla::desktop
