// Moves the test process into a network namespace of its own, with only a loopback device that
// is up, so tests may bind the fixed ports (7899, 9090, 33210, 9097, 6170) without meeting this
// machine's own listeners. As root a plain network namespace; otherwise inside a user namespace,
// which needs a single-threaded process (call it before any thread starts). Tools the test runs
// inherit the namespace, so the stand-in netstat sees exactly these sockets.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base/unique_fd.hpp"

namespace vorla::desktop::testing {

// Empty on success, else why it could not be done.
inline std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (!fd || ::ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
    return std::string("loopback: ") + std::strerror(errno);
  }
  ifr.ifr_flags |= IFF_UP;
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0)
    return std::string("loopback up: ") + std::strerror(errno);
  return "";
}

}  // namespace vorla::desktop::testing
