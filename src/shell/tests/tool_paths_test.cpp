// The tools folder: the build's stand-in folder, or the tests' override from VORLANE_TOOLS_DIR
// (absolute folders only).
#include "desktop/shell/tool_paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorla::desktop {
namespace {

TEST(DesktopToolPaths, OverrideFromEnvironmentOnlyWhenAbsolute) {
  ::unsetenv("VORLANE_TOOLS_DIR");
  const ToolPaths built = built_in_tool_paths();
  EXPECT_TRUE(built.networksetup.is_absolute());
  EXPECT_EQ(active_tool_paths().netstat, built.netstat);

  ::setenv("VORLANE_TOOLS_DIR", "/opt/test-tools", 1);
  const ToolPaths over = active_tool_paths();
  EXPECT_EQ(over.networksetup, "/opt/test-tools/networksetup");
  EXPECT_EQ(over.osascript, "/opt/test-tools/osascript");
  EXPECT_EQ(over.stat, "/opt/test-tools/stat");

  ::setenv("VORLANE_TOOLS_DIR", "relative/tools", 1);
  EXPECT_EQ(active_tool_paths().kill, built.kill);
  ::unsetenv("VORLANE_TOOLS_DIR");
}

}  // namespace
}  // namespace vorla::desktop
