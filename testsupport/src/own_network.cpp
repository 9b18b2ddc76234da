/*
 * Moves the calling thread into a new network namespace and brings its loopback up; an empty
 * string means success, other text names the failed step.
 */
#include "testsupport/own_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/unique_fd.hpp"

namespace vorla::testsupport {

std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Read before the second unshare: in a new user namespace without a map, both would read as
    // the overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    // An unprivileged process may write gid_map only after setgroups is denied.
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
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) {
    return std::string("loopback up: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace vorla::testsupport
