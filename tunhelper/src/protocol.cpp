/*
 * Carries the helper's requests and replies over a socket as JSON behind a four-byte, big-endian
 * length. On the way in, read_frame collects one payload under a deadline and parse_request turns
 * its text into one of the typed commands; on the way out, a Response becomes JSON text and
 * write_frame sends it. Failures come back as FrameError for the transport and ParseFailure for
 * the content, and Response::parse_failure turns the latter into a reply. Apart from the socket,
 * no state is kept between calls.
 */
#include "tunhelper/protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/net.hpp"
#include "base/utf8.hpp"

namespace vorla::tunhelper::protocol {
namespace {

using nlohmann::json;

// A JSON integer in 0..4294967295 without fraction or exponent (the reader keeps those as floats).
std::optional<std::uint32_t> as_u32(const json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    // Larger numbers are refused, not cut to 32 bits: 4294967297 would otherwise turn into 1.
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  // A member of the wrong type reads the same as an absent one, so "bin": 5 counts as no bin.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::vector<std::string>> argv_member(const json& object) {
  auto it = object.find("argv");
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> items;
  for (const auto& item : *it) {
    // Items that are not strings are dropped without failing the request: ["a", 3] gives one item.
    if (item.is_string()) items.push_back(item.get<std::string>());
  }
  return items;
}

Result<Request, ParseFailure> parse_checked(std::string_view body) {
  // Untrusted input: nesting is limited before a value is built; a NUL or a leading byte-order
  // mark is refused; a key given twice keeps its later value.
  const auto parsed = parse_json(body, JsonRules{.duplicate_key = DuplicateKey::LastWins});
  if (!parsed) return fail(ParseFailure::BadRequest);
  const json& value = *parsed;
  // The version is settled before the command, so a body lacking both is answered with "missing
  // v". JSON that is not an object gets the same answer.
  if (!value.is_object()) return fail(ParseFailure::MissingV);
  auto v_it = value.find("v");
  if (v_it == value.end()) return fail(ParseFailure::MissingV);
  auto v = as_u32(*v_it);
  if (!v) return fail(ParseFailure::MissingV);
  auto cmd = string_member(value, "cmd");
  if (!cmd) return fail(ParseFailure::BadRequest);

  if (*cmd == "Hello") return Request{Hello{*v}};
  if (*cmd == "Version") return Request{Version{*v}};
  if (*cmd == "Status") return Request{Status{*v}};
  if (*cmd == "Uninstall") return Request{Uninstall{*v}};
  if (*cmd == "StartTun") {
    StartTun start;
    start.v = *v;
    // A missing path becomes empty text, which policy::decide_exec refuses; the request itself
    // still parses.
    start.config_path = string_member(value, "config_path").value_or("");
    start.bin = string_member(value, "bin");
    start.script = string_member(value, "script");
    start.argv = argv_member(value);
    return Request{std::move(start)};
  }
  if (*cmd == "StopTun") {
    StopTun stop;
    stop.v = *v;
    // A pid that is negative, fractional or too large is left unset, as if the key were absent.
    if (auto it = value.find("pid"); it != value.end()) stop.pid = as_u32(*it);
    return Request{stop};
  }
  if (*cmd == "Upgrade") {
    return Request{Upgrade{*v, string_member(value, "helper_path")}};
  }
  return fail(ParseFailure::UnknownCommand);
}

using Clock = std::chrono::steady_clock;

// Waits until fd is ready for `events` or the deadline passes.
vorla::Status<FrameError> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each round, so repeated signals cannot stretch the wait.
    // It is cut to whole milliseconds, and less than one left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return fail(FrameError::TimedOut);
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // An error or hang-up on the descriptor also counts as ready; the recv that follows reports
    // which it was.
    if (n > 0) return {};
    if (n == 0) return fail(FrameError::TimedOut);
    if (errno != EINTR) return fail(FrameError::Io);
  }
}

vorla::Status<FrameError> read_exact(int fd, char* out, std::size_t size,
                                     Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return ready;
    // Readiness from poll is only a hint. With MSG_DONTWAIT a false one returns EAGAIN and the
    // loop waits again, where a blocking recv could outlast the deadline.
    ssize_t n = ::recv(fd, out + done, size - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      // The peer closing before the first byte and closing halfway both end as Closed.
      return fail(FrameError::Closed);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(FrameError::Io);
    }
  }
  return {};
}

}  // namespace

std::uint32_t request_version(const Request& request) {
  // This compiles only while each request type has a member v of the same type, which a new
  // command must keep.
  return std::visit([](const auto& r) { return r.v; }, request);
}

Result<Request, ParseFailure> parse_request(std::string_view body) {
  // The reader can throw on allocation; a request loop must never see an exception.
  try {
    return parse_checked(body);
  } catch (...) {
    return fail(ParseFailure::BadRequest);
  }
}

Response Response::error_reply(std::string code, std::string message) {
  Response r;
  r.ok = false;
  // The code is compared here because it is moved into the reply further down and must not be read
  // after that.
  r.upgrade_required = code == "upgrade";
  r.error = std::move(message);
  r.code = std::move(code);
  return r;
}

Response Response::parse_failure(ParseFailure failure) {
  switch (failure) {
    case ParseFailure::MissingV:
      return error_reply("version", "missing v");
    case ParseFailure::BadRequest:
      return error_reply("protocol", "bad request");
    case ParseFailure::UnknownCommand:
      return error_reply("command", "unknown command");
  }
  return error_reply("protocol", "bad request");
}

nlohmann::json Response::to_value() const {
  // nlohmann::json keeps object keys in byte order, which is the order the protocol fixes.
  return json{{"code", code},
              {"device", device},
              {"error", error},
              {"exit_after", exit_after},
              {"helper_version", helper_version},
              {"ok", ok},
              {"pid", pid},
              {"running", running},
              {"upgrade_required", upgrade_required},
              {"v", v}};
}

std::string Response::to_text() const {
  // With the default handler, dump throws on invalid UTF-8, for instance in an error text holding
  // a path; replace writes U+FFFD in place of the bad bytes.
  return to_value().dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::string, FrameError> read_frame(int fd, std::chrono::milliseconds deadline) {
  // One end time covers header and payload together, so a peer sending a byte now and then gains
  // no extra time.
  const auto until = Clock::now() + deadline;
  unsigned char header[4];
  if (auto r = read_exact(fd, reinterpret_cast<char*>(header), 4, until); !r)
    return fail(r.error());
  // The header bytes 0, 0, 1, 2 give 256 + 2 = 258. They are unsigned char so that values from 128
  // up do not extend a sign into the higher bits.
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // The length is the peer's claim, so it is limited before memory is set aside for it.
  if (length > kMaxFrame) return fail(FrameError::TooLong);
  std::string payload(length, '\0');
  if (auto r = read_exact(fd, payload.data(), length, until); !r) return fail(r.error());
  return payload;
}

Result<std::string, FrameError> encode_frame(std::string_view payload) {
  // Tested on the full size, before the cast to 32 bits could shorten it.
  if (payload.size() > kMaxFrame) return fail(FrameError::TooLong);
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(4 + payload.size());
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame.append(payload);
  return frame;
}

vorla::Status<FrameError> write_frame(int fd, std::string_view payload) {
  auto frame = encode_frame(payload);
  if (!frame) return fail(frame.error());
  std::size_t done = 0;
  // A send may take only part of the frame, so the loop goes on from done. Unlike reading, it has
  // no deadline of its own.
  while (done < frame->size()) {
    ssize_t n = net::send_no_sigpipe(fd, frame->data() + done, frame->size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return fail(FrameError::Io);
    }
  }
  return {};
}

std::string payload_text(std::string payload) {
  // Invalid UTF-8 gives empty text, the same result as an empty payload.
  if (!is_valid_utf8(payload)) return {};
  return payload;
}

}  // namespace vorla::tunhelper::protocol
