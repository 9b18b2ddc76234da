// Linux: the executable of a process is the target of /proc/PID/exe (" (deleted)" appended by the
// kernel when the file was replaced or removed). Only the owner or root may read that link; for
// another user's process the absolute path it was started as stands in (argv[0] of
// /proc/PID/cmdline, readable by everyone), as macOS's proc_pidpath answers for every process.
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.hpp"
#include "desktop/process/process_waits.hpp"

namespace vorla::desktop {
namespace {

std::optional<std::filesystem::path> started_as(std::uint32_t pid) {
  const std::string file = "/proc/" + std::to_string(pid) + "/cmdline";
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[PATH_MAX + 1];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;  // a zombie's command line is empty
  const std::string text(buf, static_cast<std::size_t>(n));
  const auto end = text.find('\0');
  if (end == std::string::npos) return std::nullopt;  // longer than any path
  std::filesystem::path argv0(text.substr(0, end));
  if (!argv0.is_absolute()) return std::nullopt;
  return argv0;
}

}  // namespace

std::optional<std::filesystem::path> process_executable(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[PATH_MAX + 16];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 && (errno == EACCES || errno == EPERM)) return started_as(pid);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace vorla::desktop
