// Linux builds run the stand-in macOS tools that the build installs (never the host's own).
#include "tunhelper/tools.hpp"

#ifndef VORLA_STANDIN_TOOLS_DIR
#error "the build must name the stand-in tools folder"
#endif

namespace vorla::tunhelper::tools {

ToolPaths ToolPaths::production() { return in_folder(VORLA_STANDIN_TOOLS_DIR); }

}  // namespace vorla::tunhelper::tools
