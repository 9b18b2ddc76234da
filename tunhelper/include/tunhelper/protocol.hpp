// The helper's wire protocol: one length-prefixed JSON request and one reply per connection.
// Pure functions plus blocking frame I/O on a descriptor the caller owns; any thread, no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace vorla::tunhelper::protocol {

inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxFrame = 262144;
inline constexpr const char* kHelperVersion = "0.1.2";
inline constexpr const char* kDevice = "utun198";

// Requests, one variant per command, each with the protocol version it was sent with.
struct Hello {
  std::uint32_t v = 0;
};
struct Version {
  std::uint32_t v = 0;
};
struct StartTun {
  std::uint32_t v = 0;
  std::string config_path;
  std::optional<std::string> bin;
  std::optional<std::string> script;
  std::optional<std::vector<std::string>> argv;
};
struct StopTun {
  std::uint32_t v = 0;
  std::optional<std::uint32_t> pid;
};
struct Status {
  std::uint32_t v = 0;
};
struct Uninstall {
  std::uint32_t v = 0;
};
struct Upgrade {
  std::uint32_t v = 0;
  std::optional<std::string> helper_path;
};
using Request = std::variant<Hello, Version, StartTun, StopTun, Status, Uninstall, Upgrade>;

[[nodiscard]] std::uint32_t request_version(const Request& request);

enum class ParseFailure { MissingV, BadRequest, UnknownCommand };

[[nodiscard]] Result<Request, ParseFailure> parse_request(std::string_view text);

struct Response {
  std::string error;
  std::string code;
  std::string helper_version = kHelperVersion;
  std::string device = kDevice;
  std::uint32_t v = kProtocolVersion;
  std::uint32_t pid = 0;
  bool ok = false;
  bool running = false;
  bool upgrade_required = false;
  bool exit_after = false;

  [[nodiscard]] static Response error_reply(std::string code, std::string message);
  // The reply for a request that did not parse.
  [[nodiscard]] static Response parse_failure(ParseFailure failure);
  [[nodiscard]] nlohmann::json to_value() const;
  // Compact JSON with the keys in byte order.
  [[nodiscard]] std::string to_text() const;
};

enum class FrameError { Closed, TimedOut, TooLong, Io };

// Reads one frame. The deadline covers the whole frame, not each read, so a client that
// trickles bytes cannot hold the single-threaded daemon longer than `deadline`.
[[nodiscard]] Result<std::string, FrameError> read_frame(int fd,
                                                         std::chrono::milliseconds deadline);
[[nodiscard]] Result<std::string, FrameError> encode_frame(std::string_view payload);
[[nodiscard]] vorla::Status<FrameError> write_frame(int fd, std::string_view payload);

// The payload as text: invalid UTF-8 becomes the empty text (which then fails to parse).
[[nodiscard]] std::string payload_text(std::string payload);

}  // namespace vorla::tunhelper::protocol
