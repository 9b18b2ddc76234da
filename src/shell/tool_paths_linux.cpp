#include "desktop/shell/tool_paths.hpp"

namespace vorla::desktop {

// Linux has no macOS tools: the build installs the stand-ins into one folder.
ToolPaths built_in_tool_paths() { return ToolPaths::in_folder(VORLA_TOOLS_DIR); }

}  // namespace vorla::desktop
