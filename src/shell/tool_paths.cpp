#include "desktop/shell/tool_paths.hpp"

namespace vorla::desktop {

ToolPaths ToolPaths::in_folder(const std::filesystem::path& dir) {
  return ToolPaths{dir / "networksetup", dir / "netstat",   dir / "route",    dir / "ps",
                   dir / "kill",         dir / "osascript", dir / "codesign", dir / "xattr",
                   dir / "launchctl",    dir / "stat"};
}

ToolPaths active_tool_paths() {
  if (auto dir = tools_dir_override()) return ToolPaths::in_folder(*dir);
  return built_in_tool_paths();
}

}  // namespace vorla::desktop
