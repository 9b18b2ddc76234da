// The tests' door into the tool paths: VORLANE_TOOLS_DIR. Only the desktop program reads it; the
// root helper never takes tool paths from its environment.
#include <cstdlib>

#include "desktop/shell/tool_paths.hpp"

namespace vorla::desktop {

std::optional<std::filesystem::path> tools_dir_override() {
  const char* dir = std::getenv("VORLANE_TOOLS_DIR");
  if (!dir || *dir != '/') return std::nullopt;  // relative folders would depend on the cwd
  return std::filesystem::path(dir);
}

}  // namespace vorla::desktop
