// The small HTTP/1.1 client of the control ports: one request, one answer, then the connection is
// closed. Every step has its own limit, so a silent, slow or endless peer costs at most
// 200 + 400 + 400 ms.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/occupy/control_ports.hpp"

namespace vorla::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit{200};
constexpr milliseconds kWriteLimit{400};
// The whole answer, not each piece: a peer dripping a byte at a time must not hold the check.
constexpr milliseconds kReadLimit{400};
constexpr std::size_t kReadPiece = 2048;
constexpr std::size_t kMaxAnswer = 65536;

std::optional<std::uint16_t> decimal_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> host_port(std::string_view request) {
  const std::string_view head = request.substr(0, request.find("\r\n\r\n"));
  std::size_t at = 0;
  while (at <= head.size()) {
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with("Host:")) {
      const std::string_view value = trim_white_space(line.substr(5));
      const auto colon = value.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      return decimal_u16(value.substr(colon + 1));
    }
    if (end == std::string_view::npos) break;
    at = end + 2;
  }
  return std::nullopt;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` until the deadline; false on a timeout or an error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

UniqueFd connect_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (errno != EINPROGRESS) return UniqueFd();
  if (!wait_for(fd.get(), POLLOUT, Clock::now() + kConnectLimit)) return UniqueFd();
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    return UniqueFd();
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  const auto deadline = Clock::now() + kWriteLimit;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
std::string read_answer(int fd) {
  const auto deadline = Clock::now() + kReadLimit;
  std::string got;
  char buf[kReadPiece];
  while (got.size() <= kMaxAnswer) {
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

std::optional<LocalReply> local_http_request(std::string_view request) {
  const auto port = host_port(request);
  if (!port) return std::nullopt;
  UniqueFd fd = connect_loopback(*port);
  if (!fd) return std::nullopt;
  if (!send_all(fd.get(), request)) return std::nullopt;
  return parse_http_response(read_answer(fd.get()));
}

std::optional<LocalReply> parse_http_response(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  if (text.empty()) return std::nullopt;
  const auto split = text.find("\r\n\r\n");
  const std::string_view head = std::string_view(text).substr(0, split);
  LocalReply reply;
  if (split != std::string::npos) reply.body = text.substr(split + 4);
  std::string_view line = head.substr(0, head.find('\n'));
  // The second word of the status line, words split at runs of white space.
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t i = 0;
  std::string_view words[2];
  for (int w = 0; w < 2; ++w) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    words[w] = line.substr(start, i - start);
  }
  const auto status = decimal_u16(words[1]);
  if (!status) return std::nullopt;
  reply.status = *status;
  return reply;
}

}  // namespace vorla::desktop
