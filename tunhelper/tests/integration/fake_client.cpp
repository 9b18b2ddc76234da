// A stand-in desktop program for the helper's integration tests: the tests copy it into a fake
// application bundle and run it as an unprivileged user. It sends one request and prints the
// reply's payload. Exit status: 0 reply printed, 3 no reply, 4 could not connect.
//   vorla-tunhelper-fake-client SOCKET json TEXT
//   vorla-tunhelper-fake-client SOCKET oversized        (announces 262145 bytes)
//   vorla-tunhelper-fake-client SOCKET trickle          (a 64-byte frame, one byte every 500 ms)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 40000) <= 0) return false;
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string header(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
  const std::string mode = argv[2];
  if (mode == "json" && argc >= 4) {
    const std::string payload = argv[3];
    if (!send_all(fd, header(static_cast<std::uint32_t>(payload.size())) + payload)) return 3;
  } else if (mode == "oversized") {
    if (!send_all(fd, header(262145) + std::string(1024, 'x'))) return 3;
  } else if (mode == "trickle") {
    // Each read would finish well within any per-read time-out; only a deadline for the whole
    // frame ends this.
    if (!send_all(fd, header(64))) return 3;
    for (int i = 0; i < 64; ++i) {
      if (!send_all(fd, "x")) return 3;
      ::usleep(500000);
    }
  } else {
    return 2;
  }
  char h[4];
  if (!recv_all(fd, h, 4)) return 3;
  std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(h[0])} << 24) |
                    (std::uint32_t{static_cast<unsigned char>(h[1])} << 16) |
                    (std::uint32_t{static_cast<unsigned char>(h[2])} << 8) |
                    std::uint32_t{static_cast<unsigned char>(h[3])};
  std::string payload(n, '\0');
  if (!recv_all(fd, payload.data(), n)) return 3;
  // Exactly one reply: the helper closes the connection after it.
  char extra;
  if (::recv(fd, &extra, 1, 0) != 0) return 5;
  std::fwrite(payload.data(), 1, payload.size(), stdout);
  return 0;
}
