// vorla-bench-helper-client: the measuring side of vorla-bench-helper-hello. The bench copies it
// into a fake application bundle, records it with the helper as the desktop program and runs it
// as the console user, as the helper requires of its callers. Not a program of its own.
//
//   vorla-bench-helper-client HELPER_SOCKET BARE_SOCKET ROUNDS
//
// One Hello first tells the size of the helper's reply; then a bare server of its own (a child
// process on BARE_SOCKET: accept, read one frame, write one frame of that size, close) stands in
// for the helper, and the two round trips alternate: connect, the Hello frame out, the reply
// frame in, close. Both sides use the helper's own framing. Prints
//   ROW helper_hello us MEDIAN MIN MAX FLOOR_MEDIAN FLOOR_MIN FLOOR_MAX
// or "SKIP helper_hello REASON"; exits 0 either way.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "tunhelper/protocol.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace protocol = vorla::tunhelper::protocol;

constexpr const char* kHello = R"({"v":1,"cmd":"Hello"})";
constexpr std::chrono::milliseconds kDeadline{10000};

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

vorla::UniqueFd connect_to(const std::string& path) {
  vorla::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = address_of(path);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return vorla::UniqueFd();
  }
  return fd;
}

// One round trip; the reply's payload, or none.
std::optional<std::string> round_trip(const std::string& socket_path) {
  vorla::UniqueFd fd = connect_to(socket_path);
  if (!fd) return std::nullopt;
  if (!protocol::write_frame(fd.get(), kHello)) return std::nullopt;
  auto reply = protocol::read_frame(fd.get(), kDeadline);
  if (!reply) return std::nullopt;
  return std::move(reply).value();
}

// The floor's server: one connection at a time, as the helper serves them, and no checks.
[[noreturn]] void serve_bare(const std::string& path, std::size_t reply_size) {
  vorla::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = address_of(path);
  ::unlink(path.c_str());
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) ||
      ::listen(listener.get(), 16) != 0) {
    ::_exit(1);
  }
  const std::string reply(reply_size, 'x');
  for (;;) {
    vorla::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    if (protocol::read_frame(conn.get(), kDeadline)) (void)protocol::write_frame(conn.get(), reply);
  }
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

int skip(const std::string& why) {
  std::printf("SKIP helper_hello %s\n", why.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return skip("usage: vorla-bench-helper-client HELPER_SOCKET BARE_SOCKET ROUNDS");
  const std::string helper = argv[1], bare = argv[2];
  const int rounds = std::max(1, std::atoi(argv[3]));
  auto first = round_trip(helper);
  if (!first) return skip("the helper gave no answer to Hello");
  if (first->find("\"ok\":true") == std::string::npos) return skip("Hello refused: " + *first);

  const pid_t server = ::fork();
  if (server == 0) serve_bare(bare, first->size());
  bool listening = false;
  for (int i = 0; i < 500 && !listening; ++i) {
    listening = static_cast<bool>(connect_to(bare));
    if (!listening) ::usleep(10000);
  }
  // The probe connection above was one the server read nothing from; it is closed already.
  std::vector<double> hello, floor;
  std::string why;
  for (int i = 0; listening && i <= rounds; ++i) {
    auto t = Clock::now();
    auto h = round_trip(helper);
    const double h_us = us_since(t);
    t = Clock::now();
    auto b = round_trip(bare);
    const double b_us = us_since(t);
    if (!h || !b || b->size() != h->size()) {
      why = !h ? "a Hello got no answer" : "the bare round trip failed";
      break;
    }
    if (i == 0) continue;  // warm-up
    hello.push_back(h_us);
    floor.push_back(b_us);
  }
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  if (!listening) return skip("the bare server did not listen");
  if (!why.empty()) return skip(why);
  const Stats s = stats(hello), f = stats(floor);
  std::printf(
      "helper Hello %.0f us (%.0f-%.0f), bare round trip of %zu reply bytes %.0f us "
      "(%.0f-%.0f), ratio %.2f; %d rounds\n",
      s.median, s.min, s.max, first->size(), f.median, f.min, f.max, s.median / f.median, rounds);
  std::printf("ROW helper_hello us %.1f %.1f %.1f %.1f %.1f %.1f\n", s.median, s.min, s.max,
              f.median, f.min, f.max);
  return 0;
}
