// macOS: the audit token of the connection for the peer (what the token says is read in
// code_identity_macos.cpp), libproc for executables.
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

#include "code_identity_macos.hpp"
#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::platform {

std::optional<PeerIdentity> identify_peer(int fd, std::uint32_t signed_uid, const FileCdhash&) {
  audit_token_t token{};
  socklen_t len = sizeof token;
  // A reply of another length is refused: the token starts zeroed, so bytes not filled in would be
  // read as real ids.
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &len) != 0 || len != sizeof token) {
    return std::nullopt;
  }
  const TokenOwner owner = token_owner(token);
  PeerIdentity peer;
  peer.uid = owner.euid;
  peer.pid = owner.pid;
  // Root gets only uid and pid, without path or code hash, and even a pid below 1 passes here.
  if (peer.uid == 0) return peer;
  if (peer.pid < 1) return std::nullopt;
  char buf[4096];
  // The lookup takes the token, not the bare pid, because a pid can pass to another process after
  // the peer exits.
  int n = ::proc_pidpath_audittoken(&token, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  peer.path.assign(buf, static_cast<std::size_t>(n));
  if (peer.uid == signed_uid) peer.cdhash = running_cdhash(token);
  return peer;
}

std::optional<std::string> process_executable(std::int32_t pid) {
  char buf[4096];
  int n = ::proc_pidpath(pid, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool process_gone(std::int32_t pid) { return ::kill(pid, 0) != 0 && errno != EPERM; }

bool process_runs(std::int32_t pid, const std::string& path) {
  auto exe = process_executable(pid);
  if (!exe) return false;
  if (*exe == path) return true;
  char resolved[PATH_MAX];
  // The kernel reports an executable with links resolved, so a given "/var/x" has to become
  // "/private/var/x" before it can match.
  return ::realpath(path.c_str(), resolved) != nullptr && *exe == resolved;
}

int no_follow_flags() {
#ifdef O_NOFOLLOW_ANY
  // O_NOFOLLOW refuses a link only in the last path component; O_NOFOLLOW_ANY refuses one in any
  // component.
  return O_NOFOLLOW | O_NOFOLLOW_ANY;
#else
  return O_NOFOLLOW;
#endif
}

}  // namespace vorla::tunhelper::platform
