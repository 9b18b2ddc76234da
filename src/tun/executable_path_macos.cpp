#include <mach-o/dyld.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "executable_path.hpp"

namespace vorla::desktop {

std::optional<std::filesystem::path> running_executable() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  // The launch path may hold links or "..": the bundle is found from the real one.
  char* real = ::realpath(buf.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::filesystem::path path(real);
  ::free(real);
  return path;
}

}  // namespace vorla::desktop
