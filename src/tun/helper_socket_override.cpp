// The tests' door into the helper socket path: VORLANE_TUN_HELPER_SOCKET, so a test can point the
// desktop program at a helper it started on its own root. Only the desktop program reads it; the
// root helper takes its socket path from nothing but its build (or its test-only entry point).
#include <cstdlib>

#include "desktop/tun/helper_client.hpp"

namespace vorla::desktop {

std::optional<std::filesystem::path> helper_socket_override() {
  const char* path = std::getenv("VORLANE_TUN_HELPER_SOCKET");
  if (!path || *path != '/') return std::nullopt;  // a relative path would depend on the cwd
  return std::filesystem::path(path);
}

}  // namespace vorla::desktop
