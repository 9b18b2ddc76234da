// FakeController: a TCP server on a loopback port that records what kernel controller requests
// reach it, whole, one connection at a time, on a thread of its own; it answers each with a 204
// or, when told to keep silent, holds the connection until the client closes it. One owner.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace vorla::desktop::testing {

class FakeController {
 public:
  // On 127.0.0.1, or on ::1 when `ipv6` is set.
  explicit FakeController(bool silent = false, bool ipv6 = false) : silent_(silent) {
    listener_.reset(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
      listener_.reset();
      return;
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeController() { stop(); }
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  [[nodiscard]] bool listening() const { return listener_.valid(); }
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Ends the server; the requests it received, each as the bytes of one connection.
  std::vector<std::string> stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::scoped_lock lock(mu_);
    return requests_;
  }

 private:
  // Until the peer closes, the test ends, or the headers and the announced body are in.
  static bool complete(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const auto at = bytes.find("Content-Length: ");
    if (at == std::string::npos || at > end) return true;
    const std::size_t length = std::stoul(bytes.substr(at + 16));
    return bytes.size() >= end + 4 + length;
  }

  void serve() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      std::string bytes;
      bool closed = false;
      while (!stopping_ && !closed && !complete(bytes)) {
        pollfd c{conn.get(), POLLIN, 0};
        if (::poll(&c, 1, 50) != 1) continue;
        char buf[4096];
        const ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n <= 0) closed = true;
        if (n > 0) bytes.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::scoped_lock lock(mu_);
        requests_.push_back(bytes);
      }
      if (!silent_) {
        static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)::send(conn.get(), kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        continue;
      }
      while (!stopping_ && !closed) {
        pollfd c{conn.get(), POLLIN, 0};
        char ch;
        if (::poll(&c, 1, 50) == 1 && ::recv(conn.get(), &ch, 1, 0) <= 0) closed = true;
      }
    }
  }

  bool silent_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorla::desktop::testing
