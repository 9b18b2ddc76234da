// Linux: SO_PEERCRED and a pidfd for the peer, /proc/PID/exe for its executable.
#include <fcntl.h>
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

#include "base/unique_fd.hpp"
#include "tunhelper/platform.hpp"

// SO_PEERPIDFD came with Linux 6.5; older headers lack it. The value is the generic one, shared
// by the architectures listed (others number their socket options differently).
#if !defined(SO_PEERPIDFD) && (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
                               defined(__arm__) || defined(__riscv))
#define SO_PEERPIDFD 77
#endif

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

// A pidfd for the connected process: the socket's own (the process as it connected) where the
// kernel offers one, else one opened now for the pid it reported; empty on kernels without
// pidfds. None when the kernel has the socket's pidfd but the process is gone.
std::optional<UniqueFd> peer_pidfd(int fd, pid_t pid) {
#ifdef SO_PEERPIDFD
  int pidfd = -1;
  socklen_t len = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0) {
    if (len != sizeof pidfd || pidfd < 0) return std::nullopt;
    return UniqueFd(pidfd);
  }
  // Only an option this kernel does not know lets the pid stand in for the socket's own record.
  if (errno != ENOPROTOOPT && errno != EINVAL) return std::nullopt;
#endif
#ifdef SYS_pidfd_open
  // pidfds are always close-on-exec.
  long opened = ::syscall(SYS_pidfd_open, pid, 0);
  if (opened >= 0) return UniqueFd(static_cast<int>(opened));
  if (errno == ESRCH) return std::nullopt;
#else
  (void)pid;
#endif
  return UniqueFd();
}

// The process behind a pidfd still exists (a signal 0 sent through it reaches it).
bool pidfd_alive(int pidfd) {
#ifdef SYS_pidfd_send_signal
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
#else
  (void)pidfd;
  return true;
#endif
}

}  // namespace

std::optional<PeerIdentity> identify_peer(int fd, std::uint32_t signed_uid,
                                          const FileCdhash& file_cdhash) {
  auto cred = peer_cred(fd);
  if (!cred) return std::nullopt;
  PeerIdentity peer;
  peer.uid = static_cast<std::uint32_t>(cred->uid);
  peer.pid = static_cast<std::int32_t>(cred->pid);
  if (peer.uid == 0) return peer;
  if (peer.pid < 1) return std::nullopt;
  auto pidfd = peer_pidfd(fd, cred->pid);
  if (!pidfd) return std::nullopt;
  auto path = process_executable(peer.pid);
  if (!path) return std::nullopt;
  peer.path = std::move(*path);
  if (peer.uid == signed_uid && file_cdhash) peer.cdhash = file_cdhash(peer.path).value_or("");
  // Everything above was read by pid: it must still name the process that connected.
  if (*pidfd && !pidfd_alive(pidfd->get())) return std::nullopt;
  return peer;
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

int no_follow_flags() { return O_NOFOLLOW; }

}  // namespace vorla::tunhelper::platform
