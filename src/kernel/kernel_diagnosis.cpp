/*
 * Turns the kernel's log into answers: whether the mixed port and TUN are up, and if not, which
 * sentence the user sees. read_log_tail supplies the text; the checks on it go line by line and
 * keep no state, so each call judges the given text afresh. Line order matters for TUN, where a
 * later success outweighs an earlier error, and for the excerpt, which is sought from the end. The
 * port checks also ask the live system, through a TCP connection or port_in_use.
 */
#include "desktop/kernel/kernel_diagnosis.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/ascii.hpp"
#include "base/net.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/tun/helper_install.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;

// The views point into `text`, which must outlive them. Empty text gives one empty line, and a
// final piece without a newline keeps its '\r', as it may be half written.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `prefix` followed by the port's digits and no further digit.
bool names_port(std::string_view line, std::string_view prefix, std::uint16_t port) {
  const std::string needle = std::string(prefix) + std::to_string(port);
  for (std::size_t at = line.find(needle); at != std::string_view::npos;
       at = line.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    if (after >= line.size() || !is_digit(line[after])) return true;
  }
  return false;
}

// Both phrases are lower case, so the caller must lower the line first.
bool taken_text(std::string_view lower) {
  return contains(lower, "address already in use") ||
         contains(lower, "only one usage of each socket address");
}

std::string tun_reason(std::string_view line) {
  // The marker must be in the line: npos plus its length would wrap to a small offset.
  std::string_view rest = line.substr(line.find(kTunErrorMarker) + kTunErrorMarker.size());
  rest = trim_white_space(rest);
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  // Trimmed again because blanks may have stood inside the quotes; a quoted blank thus counts as
  // no reason.
  rest = trim_white_space(rest);
  return rest.empty() ? std::string("内核没有说明原因。") : std::string(rest);
}

std::string tun_hint(std::string_view reason) {
  const std::string lower = to_ascii_lower(reason);
  if (contains(lower, "access is denied") || contains(lower, "operation not permitted") ||
      contains(lower, "permission denied") || contains(reason, "拒绝")) {
    return "需要管理员权限。";
  }
  return "";
}

}  // namespace

// A log that cannot be opened or read gives "", just like an empty one; a read error also drops
// the bytes already read.
std::string read_log_tail(const std::filesystem::path& log, std::uint64_t offset) {
  UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return "";
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file shorter than the noted offset is no longer the same log, so it is read whole: offset
  // 5000 with size 1200 starts at 0.
  std::uint64_t at = offset <= size ? offset : 0;
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  // Converted only once joined, since a character may straddle two chunks.
  return utf8_lossy(bytes);
}

bool mixed_port_announced(std::string_view log, std::uint16_t port) {
  for (std::string_view line : lines_of(log)) {
    if (contains(line, kMixedListeningMarker) && names_port(line, "127.0.0.1:", port)) return true;
  }
  return false;
}

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  UniqueFd fd = net::open_socket(AF_INET, SOCK_STREAM);
  return fd && net::connect_within(fd.get(), net::loopback_v4(port), limit).ok();
}

bool mixed_port_ready(std::uint16_t port, std::string_view log) {
  // The log is asked first, so a foreign listener on the port is not enough and no connection is
  // tried before the announcement.
  return mixed_port_announced(log, port) && loopback_port_accepts(port, 50ms);
}

bool tun_listening(std::string_view log) {
  // No failure is also the answer for a log that never mentions TUN, so the success marker is
  // still required.
  return !diagnose_tun_failure(log) && contains(log, kTunListeningMarker);
}

std::optional<std::string> diagnose_tun_failure(std::string_view log) {
  std::size_t number = 0;
  std::optional<std::size_t> last_success, last_error;
  std::string reason;
  for (std::string_view line : lines_of(log)) {
    ++number;
    if (contains(line, kTunListeningMarker)) last_success = number;
    if (contains(line, kTunErrorMarker)) {
      last_error = number;
      reason = tun_reason(line);
    }
  }
  if (!last_error) return std::nullopt;
  if (last_success && *last_success > *last_error) return std::nullopt;
  return "TUN 没有起来。" + tun_hint(reason) + reason + "内核已停止，网络未改动。";
}

std::optional<std::string> diagnose_mixed_port_failure(std::string_view log, std::uint16_t port,
                                                       const ToolPaths& tools) {
  // An announcement anywhere in the text outweighs every bind error.
  if (mixed_port_announced(log, port)) return std::nullopt;
  bool failed = false;
  bool taken = false;
  for (std::string_view line : lines_of(log)) {
    const std::string lower = to_ascii_lower(line);
    if (!contains(lower, "start mixed") || !contains(lower, "error") ||
        !names_port(line, ":", port)) {
      continue;
    }
    failed = true;
    if (taken_text(lower)) taken = true;
  }
  if (!failed) return std::nullopt;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (!taken) return "混合端口 " + address + " 没有监听。内核已停止。";
  // The conflict is over: the next pass may well see the kernel bound.
  if (!port_in_use(port, tools)) return std::nullopt;
  return address + " 已被占用，内核没有绑上。内核已停止。";
}

std::optional<std::string> diagnose_mixed_port_failure(std::string_view log, std::uint16_t port) {
  return diagnose_mixed_port_failure(log, port, active_tool_paths());
}

std::string log_excerpt(std::string_view log) {
  const std::vector<std::string_view> lines = lines_of(log);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view line = *it;
    if (trim_white_space(line).empty()) continue;
    // No credential of the configuration may reach the user or the connection log.
    const std::string lower = to_ascii_lower(line);
    if (contains(lower, "password") || contains(lower, "uuid") || contains(lower, "secret")) {
      // Goes on to an older line rather than masking this one.
      continue;
    }
    return " " + std::string(line.substr(0, utf8_prefix_bytes(line, kLogExcerptChars)));
  }
  return "";
}

std::string read_elevate_log(const std::filesystem::path& data_dir, std::string_view log) {
  const std::string text = read_log_tail(kernel_paths(data_dir).elevate_log, 0);
  // Tested before the general case, because a cancelled prompt also leaves text; an empty or
  // unreadable file falls through to the kernel's own log.
  if (is_user_cancel(text)) return "没有获得管理员权限，TUN 未启用。网络未改动。";
  if (!trim_white_space(text).empty()) {
    return "TUN 提权失败。" + first_output_line(text) + "网络未改动。";
  }
  return "内核启动失败。" + log_excerpt(log);
}

}  // namespace vorla::desktop
