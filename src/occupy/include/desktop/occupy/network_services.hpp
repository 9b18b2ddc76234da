// The Mac's network services as networksetup shows them: the tool runner, the enabled services
// with their web, secure-web and SOCKS proxies, the proxy in effect and the client's own proxy.
// Every call runs the tool afresh by its absolute path (active_tool_paths()) and blocks the
// calling thread until it ends; no state, any thread (callers put them on the blocking pool).
// Failures are message texts for the caller to put in its own context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vorla::desktop {

// read_service_proxies' message when no service is enabled.
inline constexpr std::string_view kNoServicesText = "没有可设置的网络服务。";

// One enabled service's proxy settings as printed (also the element of "proxy-backup.json").
struct MacService {
  std::string name;  // as listed, trimmed
  bool web_enabled = false;
  std::string web_server;  // empty when the tool printed none
  std::string web_port;    // as printed, not checked
  bool secure_enabled = false;
  std::string secure_server;
  std::string secure_port;
  bool socks_enabled = false;
  std::string socks_server;
  std::string socks_port;
  bool operator==(const MacService&) const = default;
};

// One enabled proxy entry: the server as printed and its port (0 when the text is no port).
struct SystemProxy {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const SystemProxy&) const = default;
};

// One "-getwebproxy", "-getsecurewebproxy" or "-getsocksfirewallproxy" answer.
struct ProxySettings {
  bool enabled = false;
  std::string server;
  std::string port;
  bool operator==(const ProxySettings&) const = default;
};

// networksetup with one or two arguments, output captured: its standard output (invalid UTF-8
// replaced), or "无法运行 networksetup。" / "networksetup 失败。<its standard error, trimmed>".
[[nodiscard]] Result<std::string, std::string> networksetup_read(
    const std::vector<std::string>& args);

// networksetup with three or four arguments, output not captured: success, or
// "无法运行 networksetup。" / "networksetup 退出码 <n>。设置系统代理需要当前用户权限。" (-1 after a
// signal).
[[nodiscard]] Status<std::string> networksetup_run(const std::vector<std::string>& args);

[[nodiscard]] ProxySettings parse_proxy_settings(std::string_view answer);

// The enabled services of a "-listallnetworkservices" answer, in listed order, trimmed: the
// heading and the disabled ("*") lines left out.
[[nodiscard]] std::vector<std::string> parse_enabled_services(std::string_view listing);

// How the reads after the service list run. At once is for the start, where the user waits for
// them; one after another is for the status poll, which runs every second and where the
// program's own CPU counts: process starts that overlap cost the starting process more work in
// the system (contended address-space locks, cross-CPU flushes) than the same starts in a row.
enum class ReadPace { AtOnce, OneByOne };
[[nodiscard]] std::string_view to_text(ReadPace pace);

// Every enabled service with its three proxies; "没有可设置的网络服务。" when none is enabled. After
// the list, the services' reads (one run per service and kind; at once, up to six at a time, or
// one after another) are assembled in listed order; the first failure in that order is the
// message, and nothing read is kept.
[[nodiscard]] Result<std::vector<MacService>, std::string> read_service_proxies(
    ReadPace pace = ReadPace::AtOnce);

// A full read of the services marked with this program's own proxy changes (networksetup_run) as
// they stood when it began, so that a later step of the same start can reuse it instead of
// reading again: it holds what the Mac has, as far as this program's changes go, until a change
// begins. Changes by other programs are not seen by the mark.
struct ProxyReading {
  std::vector<MacService> services;
  std::uint64_t mark = 0;
  bool settled = false;  // no change of this program ran while the read began
};
[[nodiscard]] Result<ProxyReading, std::string> read_proxy_reading();
// No change of this program has begun since the reading began (and none ran then).
[[nodiscard]] bool proxy_reading_current(const ProxyReading& reading);

// The enabled entries of the services in order (web, secure web, SOCKS of each); the first that is
// not the client's own, else the first; none when nothing is enabled.
[[nodiscard]] std::optional<SystemProxy> proxy_in_effect(const std::vector<MacService>& services);

// proxy_in_effect of read_service_proxies(pace).
[[nodiscard]] Result<std::optional<SystemProxy>, std::string> read_system_proxies(
    ReadPace pace = ReadPace::AtOnce);

// The client's own proxy: the mixed port 7899 (kMixedPort, desktop/kernel/process_waits.hpp) on
// "127.0.0.1", "::1" (brackets allowed) or "localhost" in any letter case.
[[nodiscard]] bool is_own_proxy(std::string_view host, std::uint16_t port);

// "系统代理未开启", "系统代理已开启" (empty host) or "<host>:<port>".
[[nodiscard]] std::string describe_system_proxy(const std::optional<SystemProxy>& proxy);

// A printed port as a number: decimal digits with an optional leading "+", at most 65535;
// anything else is 0.
[[nodiscard]] std::uint16_t printed_port(std::string_view text);

}  // namespace vorla::desktop
