// The control ports' requests: one loopback exchange each, to 127.0.0.1 at the port of the
// request's "Host:" line, and the reading of the answer. A silent, slow or endless peer costs at
// most 200 + 400 + 400 ms.
#include <chrono>

#include "base/net.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/occupy/control_ports.hpp"
#include "desktop/process/loopback_http.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

constexpr LoopbackLimits kLimits{
    .connect = 200ms, .send = 400ms, .answer = 400ms, .max_answer = 65536};

// A port or a status: decimal digits with an optional leading "+".
std::optional<std::uint16_t> decimal_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return net::port_number(text);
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

}  // namespace

std::optional<LocalReply> local_http_request(std::string_view request) {
  const auto port = host_port(request);
  if (!port) return std::nullopt;
  const auto answer = loopback_exchange(net::loopback_v4(*port), request, kLimits);
  if (!answer) return std::nullopt;
  return parse_http_response(*answer);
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
