// Small fake control ports of other proxy clients for the tests: one listening socket on
// 127.0.0.1 (a given port, or an ephemeral one), one connection at a time, each request recorded
// whole. The answer comes from a handler; the fake can also answer nothing, or drip its answer a
// byte at a time after its head. Thread-safe for the test reading what it recorded while it serves.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace vorla::desktop::testing {

inline std::string http_reply(int status, const std::string& body = "",
                              const std::string& reason = "X") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/json" +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The request line's method and path: "GET /version".
inline std::string request_target(const std::string& request) {
  const auto first = request.find(' ');
  const auto second = request.find(' ', first + 1);
  return first == std::string::npos ? "" : request.substr(0, second);
}

class FakeController {
 public:
  enum class Mode { Answer, Silent, Drip };
  using Handler = std::function<std::string(const std::string& request)>;

  FakeController(std::uint16_t port, Handler handler, Mode mode = Mode::Answer)
      : handler_(std::move(handler)), mode_(mode) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      listener_.reset();
      return;
    }
    socklen_t len = sizeof at;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    stop_r_.reset(fds[0]);
    stop_w_.reset(fds[1]);
    thread_ = std::thread([this] { serve(); });
  }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;
  ~FakeController() {
    if (thread_.joinable()) {
      const char c = 0;
      (void)!::write(stop_w_.get(), &c, 1);
      thread_.join();
    }
  }

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::scoped_lock l(mu_);
    return requests_;
  }

 private:
  // Waits for the socket or the stop signal; true when the socket is ready.
  bool wait(int fd, short events, int timeout_ms) {
    pollfd p[2] = {{fd, events, 0}, {stop_r_.get(), POLLIN, 0}};
    if (::poll(p, 2, timeout_ms) <= 0) return false;
    return !(p[1].revents & POLLIN) && p[0].revents != 0;
  }

  bool stopping() {
    pollfd p{stop_r_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  std::string read_request(int fd) {
    std::string got;
    while (true) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) length = std::stoul(got.substr(cl + 16));
        if (got.size() >= head_end + 4 + length) return got;
      }
      if (!wait(fd, POLLIN, 2000)) return got;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve() {
    while (wait(listener_.get(), POLLIN, -1)) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      const std::string request = read_request(conn.get());
      {
        std::scoped_lock l(mu_);
        requests_.push_back(request);
      }
      if (mode_ == Mode::Silent) {
        // Holds the connection until the client gives up.
        while (wait(conn.get(), POLLIN, -1)) {
          char c;
          if (::recv(conn.get(), &c, 1, 0) <= 0) break;
        }
        continue;
      }
      const std::string answer = handler_(request);
      if (mode_ == Mode::Answer) {
        (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        continue;
      }
      // The head at once, then the body a byte at a time.
      const auto head = answer.find("\r\n\r\n");
      std::size_t sent = head == std::string::npos ? 0 : head + 4;
      (void)::send(conn.get(), answer.data(), sent, MSG_NOSIGNAL);
      while (sent < answer.size()) {
        if (::send(conn.get(), answer.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        ++sent;
        // The client closing shows as readable (end of stream) while we wait.
        if (wait(conn.get(), POLLIN, 50) || stopping()) break;
      }
    }
  }

  Handler handler_;
  Mode mode_;
  UniqueFd listener_;
  UniqueFd stop_r_, stop_w_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vorla::desktop::testing
