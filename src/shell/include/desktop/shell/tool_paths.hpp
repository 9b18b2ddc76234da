// ToolPaths: the absolute path of every outside tool the desktop program runs. Tools are always
// run by these paths, never through the shell or PATH.
// macOS builds use the system's paths; Linux builds point at the stand-in tools folder the build
// installs. For tests, the environment variable VORLANE_TOOLS_DIR names another folder that holds
// every tool under its own name (the override is read in tool_paths_override.cpp only).
// Plain values; any thread.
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

// The tests' folder from VORLANE_TOOLS_DIR, when it is set to an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> tools_dir_override();

// What the program uses: the override's folder when set, else the build's paths.
[[nodiscard]] ToolPaths active_tool_paths();

}  // namespace vorla::desktop
