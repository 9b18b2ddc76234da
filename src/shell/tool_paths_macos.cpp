/*
 * Lists the absolute macOS tool paths by position, in the same order as ToolPaths::in_folder, so a
 * change of order must touch both.
 */
#include "desktop/shell/tool_paths.hpp"

namespace vorla::desktop {

ToolPaths built_in_tool_paths() {
  return ToolPaths{"/usr/sbin/networksetup",
                   "/usr/sbin/netstat",
                   "/sbin/route",
                   "/bin/ps",
                   "/bin/kill",
                   "/usr/bin/osascript",
                   "/usr/bin/codesign",
                   "/usr/bin/xattr",
                   "/bin/launchctl",
                   "/usr/bin/stat"};
}

}  // namespace vorla::desktop
