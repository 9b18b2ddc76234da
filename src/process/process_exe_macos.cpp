// macOS: the executable of a process as libproc reports it (the path the image was started from).
#include <libproc.h>

#include <climits>
#include <string>

#include "desktop/process/process_waits.hpp"

namespace vorla::desktop {

std::optional<std::filesystem::path> process_executable(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  const int n = ::proc_pidpath(static_cast<int>(pid), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace vorla::desktop
