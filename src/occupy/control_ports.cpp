// Finding other proxy clients through their control ports, and asking them to step aside.
#include "desktop/occupy/control_ports.hpp"

#include "base/json_reader.hpp"

namespace vorla::desktop {
namespace {

// The 0 that stands for no answer lies outside this range, so silence never counts as acceptance.
bool is_2xx(std::uint16_t s) { return s >= 200 && s <= 299; }
bool asks_credentials(std::uint16_t s) { return s == 401 || s == 403; }

// The port in the Host line is more than a header: local_http_request takes its destination from
// it.
std::string get_request(std::string_view path, std::uint16_t port) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// The method and path come as one piece, such as "PATCH /configs". Content-Length counts bytes, so
// {"enabled":false} is announced as 17.
std::string json_request(std::string_view method_and_path, std::uint16_t port,
                         std::string_view body) {
  return std::string(method_and_path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace

std::string_view to_text(TunState state) {
  switch (state) {
    case TunState::On:
      return "on";
    case TunState::Off:
      return "off";
    case TunState::Unknown:
      return "unknown";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

TunState tun_state_of(std::string_view body) {
  // A foreign program's answer: read leniently, as the service's answers are.
  JsonRules rules;
  // With {"tun":false,"tun":true} the later entry counts and the state is On.
  rules.duplicate_key = DuplicateKey::LastWins;
  rules.skip_byte_order_mark = true;
  const auto doc = parse_json(body, rules);
  if (!doc || !doc->is_object()) return TunState::Unknown;
  const auto tun = doc->find("tun");
  if (tun == doc->end()) return TunState::Unknown;
  if (tun->is_boolean()) return tun->get<bool>() ? TunState::On : TunState::Off;
  if (tun->is_object()) {
    const auto enable = tun->find("enable");
    // Only a real boolean counts: {"tun":{"enable":1}} gives Unknown, not On.
    if (enable != tun->end() && enable->is_boolean()) {
      return enable->get<bool>() ? TunState::On : TunState::Off;
    }
  }
  return TunState::Unknown;
}

// Each port is asked for its version first (A). The second request (B) follows when A succeeded,
// and for a Surge-style port in any case; the two statuses together decide whether the port is
// listed and whether it is controllable.
std::vector<ForeignController> probe_control_ports(std::span<const ControlPort> ports) {
  std::vector<ForeignController> found;
  for (const ControlPort& p : ports) {
    const bool surge = p.kind == ControllerKind::Surge;
    // A status of 0: the request got no answer.
    const auto a = local_http_request(get_request("/version", p.port));
    const std::uint16_t status_a = a ? a->status : 0;
    std::optional<LocalReply> b;
    if (is_2xx(status_a) || surge) {
      b = local_http_request(
          get_request(surge ? "/v1/features/enhanced_mode" : "/configs", p.port));
    }
    const std::uint16_t status_b = b ? b->status : 0;
    if (status_a == 0 && status_b == 0) continue;  // nothing listens there
    bool controllable = false;
    // A demand for credentials on A settles it: the port is listed but not controllable, even if a
    // Surge-style B then succeeds.
    if (asks_credentials(status_a)) {
      controllable = false;
    } else if (is_2xx(status_a)) {
      controllable = !asks_credentials(status_b);  // an unanswered B leaves it controllable
    } else {
      // Example: a Clash port that answers A with 404 was never sent B, so its status_b is 0 and
      // it is dropped. A Surge-style port with the same 404 stays, and is controllable only if B
      // gave a 2xx.
      const bool recognised = is_2xx(status_b) || asks_credentials(status_b) || surge;
      if (!recognised) continue;
      controllable = is_2xx(status_b);
    }
    // The TUN state comes from B's body alone, so a port that was not sent B, or did not answer
    // it, is listed as Unknown.
    found.push_back(ForeignController{std::string(p.name), p.port, controllable,
                                      b ? tun_state_of(b->body) : TunState::Unknown, p.kind});
  }
  return found;
}

// Every controller passed in is asked, whatever its controllable flag says. The requests run one
// after another, so the time this blocks grows with the list.
void switch_off_foreign_tun(std::span<const ForeignController> controllers) {
  for (const ForeignController& c : controllers) {
    if (c.kind == ControllerKind::Surge) {
      constexpr std::string_view kOff = R"({"enabled":false})";
      const auto enhanced =
          local_http_request(json_request("POST /v1/features/enhanced_mode", c.port, kOff));
      // The second request waits for the first one's answer; a refusal or silence leaves the
      // system proxy setting untouched.
      if (enhanced && is_2xx(enhanced->status)) {
        (void)local_http_request(json_request("POST /v1/features/system_proxy", c.port, kOff));
      }
    } else {
      (void)local_http_request(
          json_request("PATCH /configs", c.port, R"({"tun":{"enable":false}})"));
    }
  }
}

}  // namespace vorla::desktop
