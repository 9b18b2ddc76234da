/*
 * Reads the target of the /proc/self/exe link; a failed or empty read gives none, never an
 * exception.
 */
#include <system_error>

#include "executable_path.hpp"

namespace vorla::desktop {

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

}  // namespace vorla::desktop
