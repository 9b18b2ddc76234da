#include "desktop/process/loopback_http.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace vorla::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadPiece = 2048;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` until the deadline; false on a timeout or an error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = net::send_no_sigpipe(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Until the peer closes, a read fails, the time is up or more than the cap has arrived.
std::string read_answer(int fd, milliseconds limit, std::size_t max_answer) {
  const auto deadline = Clock::now() + limit;
  std::string got;
  char buf[kReadPiece];
  while (got.size() <= max_answer) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_for(fd, POLLIN, deadline)) break;
    } else {
      break;
    }
  }
  return got;
}

}  // namespace

std::optional<std::string> loopback_exchange(const net::SocketAddress& to, std::string_view request,
                                             const LoopbackLimits& limits) {
  UniqueFd fd = net::open_socket(to.family(), SOCK_STREAM);
  if (!fd) return std::nullopt;
  // Non-blocking from here on: every step below waits through poll, against its own deadline.
  if (!net::connect_within(fd.get(), to, limits.connect)) return std::nullopt;
  if (!send_all(fd.get(), request, limits.send)) return std::nullopt;
  return read_answer(fd.get(), limits.answer, limits.max_answer);
}

}  // namespace vorla::desktop
