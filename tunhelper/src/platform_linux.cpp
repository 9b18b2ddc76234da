// Linux: SO_PEERCRED for the peer, /proc/PID/exe for its executable, fsync to the device.
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::platform {

namespace {

std::optional<ucred> peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred;
}

}  // namespace

std::optional<std::uint32_t> peer_uid(int fd) {
  auto cred = peer_cred(fd);
  if (!cred) return std::nullopt;
  return static_cast<std::uint32_t>(cred->uid);
}

std::optional<std::int32_t> peer_pid(int fd) {
  auto cred = peer_cred(fd);
  if (!cred) return std::nullopt;
  return static_cast<std::int32_t>(cred->pid);
}

std::optional<std::string> process_executable(std::int32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool process_gone(std::int32_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return true;
  // An ended process whose parent has not collected it (PID 1 in a container may never do so).
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char buf[512];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close_paren = std::strrchr(buf, ')');
  return close_paren != nullptr && close_paren[1] == ' ' &&
         (close_paren[2] == 'Z' || close_paren[2] == 'X');
}

void close_descriptors_from(int first) {
  ::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u);
}

bool process_runs(std::int32_t pid, const std::string& path) {
  auto exe = process_executable(pid);
  if (!exe) return false;
  // The kernel reports a replaced or removed image with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  std::string_view running = *exe;
  if (running.size() > kDeleted.size() &&
      running.substr(running.size() - kDeleted.size()) == kDeleted) {
    running.remove_suffix(kDeleted.size());
  }
  if (running == path) return true;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr && running == resolved;
}

int full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

ssize_t send_no_signal(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace vorla::tunhelper::platform
