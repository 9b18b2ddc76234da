// One HTTP/1.1 exchange with a program on this machine (the kernel's controller, another client's
// control port): connect, send the whole request, read the answer until the peer closes it, each
// step within its own limit, so a silent, slow or endless peer costs at most the sum of the three.
// No proxy, no name lookup, one connection per request; the request text is the caller's, and so
// is the reading of the answer. Stateless; any thread; blocks its thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.hpp"

namespace vorla::desktop {

struct LoopbackLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds send;    // the whole request
  std::chrono::milliseconds answer;  // the whole answer, not each piece: a dripping peer is cut
  // Reading stops once more than this has arrived; 0: after the first piece.
  std::size_t max_answer = 0;
};

// The answer's bytes as far as they came within the limits (empty when none came); none when no
// connection was made or the request could not be sent whole.
[[nodiscard]] std::optional<std::string> loopback_exchange(const net::SocketAddress& to,
                                                           std::string_view request,
                                                           const LoopbackLimits& limits);

}  // namespace vorla::desktop
