// macOS: getpeereid and LOCAL_PEERPID for the peer, proc_pidpath for its executable,
// F_FULLFSYNC to push the data past the drive's cache.
#include <fcntl.h>
#include <libproc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::platform {

std::optional<std::uint32_t> peer_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(uid);
}

std::optional<std::int32_t> peer_pid(int fd) {
  pid_t pid = 0;
  socklen_t len = sizeof pid;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &len) != 0 || len != sizeof pid) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(pid);
}

std::optional<std::string> process_executable(std::int32_t pid) {
  char buf[4096];
  int n = ::proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool process_gone(std::int32_t pid) { return ::kill(pid, 0) != 0 && errno != EPERM; }

void close_descriptors_from(int first) {
  // getdtablesize is a plain system call here; no allocation, safe after fork.
  const int limit = ::getdtablesize();
  for (int fd = first; fd < limit; ++fd) ::close(fd);
}

bool process_runs(std::int32_t pid, const std::string& path) {
  auto exe = process_executable(pid);
  if (!exe) return false;
  if (*exe == path) return true;
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr && *exe == resolved;
}

int full_sync(int fd) {
#ifdef VORLA_HAVE_F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // Some file systems (network, FAT) refuse F_FULLFSYNC; fsync is the best they offer.
#endif
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

ssize_t send_no_signal(int fd, const void* data, std::size_t size) {
  // No MSG_NOSIGNAL here: the socket option does the same for every send on this socket.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return ::send(fd, data, size, 0);
}

}  // namespace vorla::tunhelper::platform
