// The simulated TUN device: no real device is ever opened. Bringing it up prints the kernel's
// TUN line and writes the kernel's split-default routes into the simulated routing table of the
// stand-in macOS tools; taking it down removes them again.
// Thread-safe: one lock orders up and down.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"

namespace vorla::kernel_standin {

// The routes auto-route adds on the device: together they cover the IPv4 space outside 0/8.
[[nodiscard]] const std::vector<std::string>& tun_route_destinations();
inline constexpr const char* kTunGateway = "198.18.0.1";

class TunDevice {
 public:
  // fail_reason: the test behaviour that makes every start fail with this reason.
  TunDevice(TunConfig config, std::optional<std::string> fail_reason, std::string tools_dir)
      : config_(std::move(config)), fail_reason_(std::move(fail_reason)),
        tools_dir_(std::move(tools_dir)) {}

  // Logs "[TUN] Tun adapter listening at: ..." or "Start TUN listening error: ...".
  bool up();
  // Removes the routes and logs that the device closed; nothing when it is not up.
  void down();
  bool enabled() const;
  const TunConfig& config() const { return config_; }

 private:
  const TunConfig config_;
  const std::optional<std::string> fail_reason_;
  const std::string tools_dir_;
  mutable std::mutex mu_;
  bool up_ = false;
};

}  // namespace vorla::kernel_standin
