// The helper's socket client: framing, per-call time limits, and the judgement of "Hello" and
// "StopTun" answers.
#include "desktop/tun/helper_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/json_reader.hpp"
#include "base/net.hpp"
#include "base/unique_fd.hpp"
#include "desktop/shell/override_slot.hpp"

namespace vorla::desktop {
namespace {

void set_timeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);  // a failure leaves the default
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A helper that closed early must fail the exchange, not end the program with SIGPIPE.
    const ssize_t n = net::send_no_sigpipe(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, a time-out, or nothing written
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the end of the stream, an error or a time-out
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string length_prefix(std::size_t n) {
  const auto v = static_cast<std::uint32_t>(n);
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The frame text of a request, or none when it cannot be written or is over the cap.
std::optional<std::string> request_frame(const nlohmann::json& request) {
  try {
    std::string body = request.dump();  // compact, keys sorted (nlohmann::json keeps a map)
    if (body.size() > kMaxHelperFrame) return std::nullopt;
    return length_prefix(body.size()) + body;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

nlohmann::json command(std::string_view name) { return {{"v", 1}, {"cmd", std::string(name)}}; }

}  // namespace

namespace {

OverrideSlot<std::filesystem::path>& replaced_socket_path() {
  static auto& slot = *new OverrideSlot<std::filesystem::path>;
  return slot;
}

}  // namespace

std::filesystem::path helper_socket_path() {
  if (auto replaced = replaced_socket_path().get()) return *replaced;
  return std::filesystem::path(kHelperSocketPath);
}

void replace_helper_socket_path(std::optional<std::filesystem::path> path) {
  replaced_socket_path().replace(std::move(path));
}

Result<nlohmann::json, HelperFailure> helper_request(const nlohmann::json& request,
                                                     int receive_timeout_secs) {
  return helper_request(helper_socket_path(), request, receive_timeout_secs);
}

Result<nlohmann::json, HelperFailure> helper_request(const std::filesystem::path& socket,
                                                     const nlohmann::json& request,
                                                     int receive_timeout_secs) {
  // Written first, so a request that cannot go out costs the helper no connection.
  auto frame = request_frame(request);
  if (!frame) return fail(HelperFailure::unreachable());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return fail(HelperFailure::unreachable());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  UniqueFd fd = net::open_socket(AF_UNIX, SOCK_STREAM);
  if (!fd) return fail(HelperFailure::unreachable());
  // Before connecting: where the helper's queue is full, connect waits as a send does.
  set_timeout(fd.get(), SO_RCVTIMEO, receive_timeout_secs);
  set_timeout(fd.get(), SO_SNDTIMEO, kHelperSendSecs);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(HelperFailure::unreachable());
  }
  if (!send_all(fd.get(), *frame)) return fail(HelperFailure::unreachable());

  char prefix[4];
  if (!recv_exact(fd.get(), prefix, sizeof prefix)) return fail(HelperFailure::unreachable());
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(prefix[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(prefix[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(prefix[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(prefix[3])};
  if (length > kMaxHelperFrame) return fail(HelperFailure::unreachable());  // body left unread
  std::string body(length, '\0');
  if (!recv_exact(fd.get(), body.data(), body.size())) return fail(HelperFailure::unreachable());
  fd.reset();

  // Any valid JSON is an answer; its shape is each caller's to judge. A repeated key keeps the
  // later value, as a plain JSON reader would; the depth limit guards against a hostile peer.
  auto value = parse_json(body, JsonRules{DuplicateKey::LastWins, false, kMaxJsonDepth});
  if (!value) return fail(HelperFailure{std::string(kHelperNotReadyText)});
  return std::move(*value);
}

nlohmann::json hello_request() { return command("Hello"); }
nlohmann::json stop_tun_request() { return command("StopTun"); }
nlohmann::json uninstall_request() { return command("Uninstall"); }

nlohmann::json start_tun_request(const std::filesystem::path& config_path) {
  nlohmann::json request = command("StartTun");
  request["config_path"] = config_path.string();
  return request;
}

bool reply_ok(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto ok = answer.find("ok");
  return ok != answer.end() && ok->is_boolean() && ok->get<bool>();
}

const char* to_text(HelperCheckKind kind) {
  switch (kind) {
    case HelperCheckKind::Ready:
      return "Ready";
    case HelperCheckKind::NeedsUpgrade:
      return "NeedsUpgrade";
    case HelperCheckKind::NotInstalled:
      return "NotInstalled";
    case HelperCheckKind::Message:
      return "Message";
  }
  return "";
}

const char* to_text(HelperStop stop) {
  switch (stop) {
    case HelperStop::Stopped:
      return "Stopped";
    case HelperStop::Unavailable:
      return "Unavailable";
    case HelperStop::Refused:
      return "Refused";
  }
  return "";
}

HelperCheck helper_hello() { return helper_hello(helper_socket_path()); }

HelperCheck helper_hello(const std::filesystem::path& socket) {
  auto answer = helper_request(socket, hello_request(), kHelloReceiveSecs);
  if (!answer) {
    if (answer.error().is_unreachable()) return {HelperCheckKind::NotInstalled, ""};
    return {HelperCheckKind::Message, *answer.error().message};
  }
  const nlohmann::json& v = answer.value();
  // Anything this version cannot read comes from a helper of another version.
  if (!v.is_object()) return {HelperCheckKind::NeedsUpgrade, ""};
  auto version = v.find("helper_version");
  if (version == v.end() || !version->is_string() ||
      version->get_ref<const std::string&>() != kAcceptedHelperVersion) {
    return {HelperCheckKind::NeedsUpgrade, ""};
  }
  auto upgrade = v.find("upgrade_required");
  if (upgrade != v.end() && upgrade->is_boolean() && upgrade->get<bool>()) {
    return {HelperCheckKind::NeedsUpgrade, ""};
  }
  if (reply_ok(v)) return {HelperCheckKind::Ready, ""};
  return {HelperCheckKind::Message, std::string(kHelperRefusedText)};
}

HelperStop helper_stop_tun() { return helper_stop_tun(helper_socket_path()); }

HelperStop helper_stop_tun(const std::filesystem::path& socket) {
  switch (helper_hello(socket).kind) {
    case HelperCheckKind::Ready:
      break;
    case HelperCheckKind::NeedsUpgrade:
    case HelperCheckKind::NotInstalled:
      return HelperStop::Unavailable;
    case HelperCheckKind::Message:
      return HelperStop::Refused;
  }
  auto answer = helper_request(socket, stop_tun_request(), kStopTunReceiveSecs);
  if (!answer) return HelperStop::Unavailable;
  const nlohmann::json& v = answer.value();
  if (reply_ok(v)) return HelperStop::Stopped;
  if (v.is_object()) {
    auto code = v.find("code");
    if (code != v.end() && code->is_string() && code->get_ref<const std::string&>() == "upgrade") {
      return HelperStop::Unavailable;
    }
  }
  return HelperStop::Refused;
}

}  // namespace vorla::desktop
