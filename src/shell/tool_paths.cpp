/*
 * Chooses which tool paths the program uses: a replacement set through replace_tool_paths wins,
 * otherwise the platform's built-in set applies.
 */
#include "desktop/shell/tool_paths.hpp"

#include "desktop/shell/override_slot.hpp"

namespace vorla::desktop {
namespace {

OverrideSlot<ToolPaths>& replaced_tool_paths() {
  // Allocated once and never freed, so the slot stays usable during static destruction.
  static auto& slot = *new OverrideSlot<ToolPaths>;
  return slot;
}

}  // namespace

ToolPaths ToolPaths::in_folder(const std::filesystem::path& dir) {
  // Filled by position, so the order must match ToolPaths.
  return ToolPaths{dir / "networksetup", dir / "netstat",   dir / "route",    dir / "ps",
                   dir / "kill",         dir / "osascript", dir / "codesign", dir / "xattr",
                   dir / "launchctl",    dir / "stat"};
}

ToolPaths active_tool_paths() {
  if (auto replaced = replaced_tool_paths().get()) return *replaced;
  return built_in_tool_paths();
}

void replace_tool_paths(std::optional<ToolPaths> paths) {
  replaced_tool_paths().replace(std::move(paths));
}

}  // namespace vorla::desktop
