// The system's own tools, at the paths macOS installs them.
#include "tunhelper/tools.hpp"

namespace vorla::tunhelper::tools {

ToolPaths ToolPaths::production() {
  return ToolPaths{"/usr/bin/codesign", "/usr/bin/stat", "/usr/sbin/netstat", "/sbin/route",
                   "/bin/launchctl"};
}

}  // namespace vorla::tunhelper::tools
