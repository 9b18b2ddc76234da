// The occupancy check before every start: nothing may still listen on the mixed port (a kernel
// this client left running is stopped first), no other proxy or VPN client may hold TUN routes or
// the default route (recognised ones are asked through their control ports to step aside), in TUN
// mode a foreign system proxy is switched off with a backup, and the kernel's controller gets
// port 9090, else 33210.
//
// It never ends another program's process: the only one it may stop is a kernel this client left
// running, named by the pid file, and only while that pid still runs one of this client's kernel
// executables. Keeps nothing between runs, takes no lock; blocks its thread for bounded waits
// (2 s for the mixed port, a 200 ms pause, the control-port requests, the tool runs). The start
// procedure runs it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/occupy/control_ports.hpp"
#include "desktop/occupy/network_services.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/shell/connection_mode.hpp"

namespace vorla::desktop {

struct TunAssessment {
  enum class Kind {
    Clear,         // nothing in the way
    ForeignProxy,  // the only finding: a system proxy that is not the client's own
    SwitchOff,     // ask `switch_off` to turn their TUN off, then look again
    Refuse,        // `message` says why
  };
  Kind kind = Kind::Clear;
  std::vector<ForeignController> switch_off;
  std::string message;
  bool operator==(const TunAssessment&) const = default;
};
[[nodiscard]] std::string_view to_text(TunAssessment::Kind kind);

// What the routes, the proxy in effect and the recognised controllers say; `second_pass` after a
// switch-off was already asked for. Pure.
[[nodiscard]] TunAssessment assess_tun_occupancy(const std::optional<SystemProxy>& proxy,
                                                 const RouteTable& table,
                                                 std::span<const ForeignController> controllers,
                                                 bool second_pass);

// Stops the leftover kernel `pid` recorded in `data_dir` (the administrator kill of the kernel
// module); success once it is told to stop, or its message.
using StopLeftoverKernel =
    std::function<Status<std::string>(const std::filesystem::path& data_dir, std::uint32_t pid)>;

struct OccupancyOptions {
  // Required for a leftover kernel to be stopped: without it a mixed port held by one is refused
  // like any other listener.
  StopLeftoverKernel stop_leftover_kernel;
  // The control ports probed; tests give their own.
  std::span<const ControlPort> control_ports = kControlPorts;
};

// The controller address ("127.0.0.1:9090" or "127.0.0.1:33210"), or the refusal message.
// `mode` is none for a text that names no mode (the start refuses it later); only TUN mode
// switches a foreign system proxy off.
[[nodiscard]] Result<std::string, std::string> check_occupancy(
    const std::filesystem::path& data_dir, std::optional<ConnectionMode> mode,
    const OccupancyOptions& options);

// What a passed check hands on: the controller address, and the services' proxies as it last
// read them, for a later step of the same start to reuse (set_system_proxy) while this program
// has changed no proxy since.
struct OccupancyPass {
  std::string controller;
  ProxyReading proxies;
};
// check_occupancy with its last read of the proxies. Each pass of the check over other clients
// reads the proxies, the route table and the socket table (for the controller's port) at once;
// refusals keep their order.
[[nodiscard]] Result<OccupancyPass, std::string> run_occupancy_check(
    const std::filesystem::path& data_dir, std::optional<ConnectionMode> mode,
    const OccupancyOptions& options);

}  // namespace vorla::desktop
