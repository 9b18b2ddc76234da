// macOS: the audit token of the connection for the peer, its running code's signature through
// the Security framework, F_FULLFSYNC to push the data past the drive's cache.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <bsm/libbsm.h>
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
#include <memory>
#include <string>
#include <type_traits>

#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::platform {
namespace {

template <class T>
struct CfRelease {
  void operator()(T ref) const {
    if (ref) CFRelease(ref);
  }
};
template <class T>
using CfOwned = std::unique_ptr<std::remove_pointer_t<T>, CfRelease<T>>;

// The cdhash of the code running under the token, when its signature is valid. The token names
// one process image (its pid version changes on exec), so a process that has exec'd since it
// connected is not found.
std::string running_cdhash(const audit_token_t& token) {
  CfOwned<CFDataRef> token_data(
      CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(&token), sizeof token));
  if (!token_data) return {};
  const void* keys[] = {kSecGuestAttributeAudit};
  const void* values[] = {token_data.get()};
  CfOwned<CFDictionaryRef> attributes(CFDictionaryCreate(
      nullptr, keys, values, 1, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  SecCodeRef raw_code = nullptr;
  if (!attributes || SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags,
                                                    &raw_code) != errSecSuccess) {
    return {};
  }
  CfOwned<SecCodeRef> code(raw_code);
  if (SecCodeCheckValidity(code.get(), kSecCSDefaultFlags, nullptr) != errSecSuccess) return {};
  CFDictionaryRef raw_info = nullptr;
  if (SecCodeCopySigningInformation(code.get(), kSecCSDefaultFlags, &raw_info) != errSecSuccess) {
    return {};
  }
  CfOwned<CFDictionaryRef> info(raw_info);
  auto unique = static_cast<CFDataRef>(CFDictionaryGetValue(info.get(), kSecCodeInfoUnique));
  if (!unique || CFGetTypeID(unique) != CFDataGetTypeID()) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const UInt8* bytes = CFDataGetBytePtr(unique);
  for (CFIndex i = 0; i < CFDataGetLength(unique); ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace

std::optional<PeerIdentity> identify_peer(int fd, std::uint32_t signed_uid, const FileCdhash&) {
  audit_token_t token{};
  socklen_t len = sizeof token;
  if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &len) != 0 || len != sizeof token) {
    return std::nullopt;
  }
  PeerIdentity peer;
  peer.uid = static_cast<std::uint32_t>(audit_token_to_euid(token));
  peer.pid = static_cast<std::int32_t>(audit_token_to_pid(token));
  if (peer.uid == 0) return peer;
  if (peer.pid < 1) return std::nullopt;
  char buf[4096];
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

int no_follow_flags() {
#ifdef O_NOFOLLOW_ANY
  return O_NOFOLLOW | O_NOFOLLOW_ANY;
#else
  return O_NOFOLLOW;
#endif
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
