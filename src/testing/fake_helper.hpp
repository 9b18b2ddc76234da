// FakeHelper: a Unix-socket server standing in for the root helper in the client's unit tests. It
// serves its scripted answers in order, one connection each, on a thread of its own: reads the
// request frame, then writes the answer's pieces (each after its delay), or holds the connection
// open without a word until the client gives up. Requests are kept for the test to read once the
// server has been stopped. One owner; the server thread is its own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.hpp"

namespace vorla::desktop::testing {

struct AnswerPiece {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

struct FakeAnswer {
  std::vector<AnswerPiece> pieces;  // none: closes after reading the request
  bool hold = false;                // after the pieces, waits for the client to close
};

// The 4-byte big-endian length.
inline std::string length_prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}
inline std::string frame(const std::string& body) {
  return length_prefix(static_cast<std::uint32_t>(body.size())) + body;
}
inline FakeAnswer answer_with(const std::string& body) { return {{{{}, frame(body)}}, false}; }

class FakeHelper {
 public:
  FakeHelper(const std::filesystem::path& socket, std::vector<FakeAnswer> answers)
      : answers_(std::move(answers)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 8) != 0) {
      listener_.reset();
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHelper() { stop(); }
  FakeHelper(const FakeHelper&) = delete;
  FakeHelper& operator=(const FakeHelper&) = delete;

  [[nodiscard]] bool listening() const { return listener_.valid(); }

  // Ends the server (an answer not yet asked for is dropped) and gives the request frames it
  // read, whole, in order.
  std::vector<std::string> stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  static bool read_exact(int fd, std::string& out, std::size_t n) {
    while (n > 0) {
      char buf[4096];
      const ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
      if (got <= 0) return false;
      out.append(buf, static_cast<std::size_t>(got));
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  void serve() {
    for (const FakeAnswer& answer : answers_) {
      UniqueFd conn;
      while (!conn && !stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) == 1)
          conn.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      }
      if (!conn) return;
      std::string request;
      if (read_exact(conn.get(), request, 4)) {
        const auto* h = reinterpret_cast<const unsigned char*>(request.data());
        const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                              (std::size_t{h[2]} << 8) | std::size_t{h[3]};
        (void)read_exact(conn.get(), request, n);
      }
      requests_.push_back(request);
      for (const AnswerPiece& piece : answer.pieces) {
        std::this_thread::sleep_for(piece.delay);
        (void)::send(conn.get(), piece.bytes.data(), piece.bytes.size(), MSG_NOSIGNAL);
      }
      // Silent until the client closes its end (or the test ends).
      while (answer.hold && !stopping_) {
        pollfd p{conn.get(), POLLIN, 0};
        char c;
        if (::poll(&p, 1, 50) == 1 && ::recv(conn.get(), &c, 1, 0) <= 0) break;
      }
    }
  }

  std::vector<FakeAnswer> answers_;
  UniqueFd listener_;
  std::vector<std::string> requests_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace vorla::desktop::testing
