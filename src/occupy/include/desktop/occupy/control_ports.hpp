// Other proxy clients as this program recognises them: only through their local control ports on
// 127.0.0.1, spoken to with single hand-written HTTP/1.1 requests. The probe finds and classifies
// them; the switch-off asks them to turn their TUN (and a Surge-style client's system proxy) off.
// Their processes are never ended.
//
// Every request is bounded: 200 ms to connect, 400 ms to write, 400 ms for the whole answer, at
// most 65536 bytes read. An unanswered or malformed answer is never an error: the port is then
// not recognised, or its request counts as unanswered. No state; any thread; blocks its thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::desktop {

// The two kinds of control interface.
enum class ControllerKind {
  Clash,  // "/version", "/configs"
  Surge,  // paths under "/v1/features/"
};

struct ControlPort {
  std::uint16_t port = 0;
  std::string_view name;  // the name used in messages
  ControllerKind kind = ControllerKind::Clash;
  bool operator==(const ControlPort&) const = default;
};

// The known control ports, in probe order.
inline constexpr ControlPort kControlPorts[] = {
    {9097, "Clash Verge", ControllerKind::Clash},
    {9090, "Clash 控制口", ControllerKind::Clash},
    {6170, "Surge", ControllerKind::Surge},
};

enum class TunState { On, Off, Unknown };
[[nodiscard]] std::string_view to_text(TunState state);  // "on", "off", "unknown"

// One recognised control port.
struct ForeignController {
  std::string name;
  std::uint16_t port = 0;
  bool controllable = false;  // it answered without asking for credentials
  TunState tun_state = TunState::Unknown;
  ControllerKind kind = ControllerKind::Clash;
  bool operator==(const ForeignController&) const = default;
};

// A control port's answer.
struct LocalReply {
  std::uint16_t status = 0;
  std::string body;
  bool operator==(const LocalReply&) const = default;
};

// The recognised controllers of `ports`, in their order. Tests pass their own ports.
[[nodiscard]] std::vector<ForeignController> probe_control_ports(
    std::span<const ControlPort> ports = kControlPorts);

// Asks each controller, at its port, to switch its TUN off (a Surge-style one: enhanced mode, and
// when that was accepted its system proxy too). The answers are not judged.
void switch_off_foreign_tun(std::span<const ForeignController> controllers);

// Sends one complete request to 127.0.0.1 at the port of its "Host:" line; none when the request
// names no port or nothing could be sent.
[[nodiscard]] std::optional<LocalReply> local_http_request(std::string_view request);

// The status (second word of the first line) and the body after the first blank line; none for
// an empty answer or one without a valid status.
[[nodiscard]] std::optional<LocalReply> parse_http_response(std::string_view bytes);

// The TUN state a "/configs" or "enhanced_mode" body tells: {"tun": {"enable": b}} or
// {"tun": b}; anything else is unknown.
[[nodiscard]] TunState tun_state_of(std::string_view body);

}  // namespace vorla::desktop
