// The tools folder: the build's stand-in folder, or the paths a test program put in its place.
#include "desktop/shell/tool_paths.hpp"

#include <gtest/gtest.h>

namespace vorla::desktop {
namespace {

TEST(DesktopToolPaths, ReplacedPathsHoldUntilPutBack) {
  replace_tool_paths(std::nullopt);
  const ToolPaths built = built_in_tool_paths();
  EXPECT_TRUE(built.networksetup.is_absolute());
  EXPECT_EQ(active_tool_paths().netstat, built.netstat);

  replace_tool_paths(ToolPaths::in_folder("/opt/test-tools"));
  const ToolPaths over = active_tool_paths();
  EXPECT_EQ(over.networksetup, "/opt/test-tools/networksetup");
  EXPECT_EQ(over.osascript, "/opt/test-tools/osascript");
  EXPECT_EQ(over.stat, "/opt/test-tools/stat");

  replace_tool_paths(std::nullopt);
  EXPECT_EQ(active_tool_paths().kill, built.kill);
}

}  // namespace
}  // namespace vorla::desktop
