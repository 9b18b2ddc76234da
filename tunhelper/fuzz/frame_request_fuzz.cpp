// libFuzzer target: any bytes a client can send, through the frame reader and the request
// parser, and the reply for whatever they parse to. Nothing may crash, hang or leak.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tunhelper/protocol.hpp"

namespace p = vorla::tunhelper::protocol;

namespace {

void exercise(const std::string& text) {
  auto request = p::parse_request(text);
  p::Response reply = request ? p::Response{} : p::Response::parse_failure(request.error());
  if (request && p::request_version(*request) != p::kProtocolVersion) {
    reply = p::Response::error_reply("upgrade", "protocol mismatch");
  }
  (void)reply.to_text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  exercise(p::payload_text(bytes));

  // The same bytes as they arrive on a connection; the reader must stop at the frame's end.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::send(fds[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto frame = p::read_frame(fds[0], std::chrono::milliseconds(50));
  if (frame) exercise(p::payload_text(std::move(frame).value()));
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
