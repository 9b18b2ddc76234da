// ToolPaths: the absolute path of every outside tool the desktop program runs. Tools are always
// run by these paths, never through the shell or PATH.
// macOS builds use the system's paths; Linux builds point at the stand-in tools folder the build
// installs. Test programs may put another folder in their place (replace_tool_paths); the window
// program never does. Plain values; any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace vorla::desktop {

struct ToolPaths {
  std::filesystem::path networksetup;
  std::filesystem::path netstat;
  std::filesystem::path route;
  std::filesystem::path ps;
  std::filesystem::path kill;
  std::filesystem::path osascript;
  std::filesystem::path codesign;
  std::filesystem::path xattr;
  std::filesystem::path launchctl;
  std::filesystem::path stat;

  // Every tool under its own name in one folder.
  [[nodiscard]] static ToolPaths in_folder(const std::filesystem::path& dir);
};

// The build's paths: the system's on macOS, the stand-in folder on Linux.
[[nodiscard]] ToolPaths built_in_tool_paths();

// What the program uses: the replaced paths when a test program set them, else the build's.
[[nodiscard]] ToolPaths active_tool_paths();

// Test programs only: the paths every later active_tool_paths() answers; none for the build's.
void replace_tool_paths(std::optional<ToolPaths> paths);

}  // namespace vorla::desktop
