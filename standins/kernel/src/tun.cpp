/*
 * Switches the simulated TUN device on and off, keeping its flag and its routes in step under one
 * lock. Adding and removing use the same destination list, so down asks for exactly what up added.
 */
#include "tun.hpp"

#include "log.hpp"
#include "route_table.hpp"

namespace vorla::kernel_standin {

const std::vector<std::string>& tun_route_destinations() {
  static const std::vector<std::string> kRoutes{"1.0.0.0/8",  "2.0.0.0/7",  "4.0.0.0/6",
                                                "8.0.0.0/5",  "16.0.0.0/4", "32.0.0.0/3",
                                                "64.0.0.0/2", "128.0.0.0/1"};
  return kRoutes;
}

bool TunDevice::up() {
  std::scoped_lock lock(mu_);
  if (up_) return true;
  if (fail_reason_) {
    log_error("Start TUN listening error: " + *fail_reason_);
    return false;
  }
  if (config_.auto_route) {
    std::vector<SimulatedRoute> routes;
    for (const auto& d : tun_route_destinations()) {
      routes.push_back(SimulatedRoute{d, kTunGateway, config_.device});
    }
    if (auto s = add_simulated_routes(tools_dir_, routes); !s) {
      log_error("Start TUN listening error: cannot add routes to the simulated routing table: " +
                s.error());
      return false;
    }
  }
  // Set only after the routes are stored, so a failed start leaves the device down and a later
  // call tries again.
  up_ = true;
  log_info("[TUN] Tun adapter listening at: " + config_.device + "(" + kTunGateway +
           "/30), stack: " + config_.stack + ", auto route: " + (config_.auto_route ? "true" : "false"));
  return true;
}

void TunDevice::down() {
  std::scoped_lock lock(mu_);
  if (!up_) return;
  up_ = false;
  if (config_.auto_route) {
    // A failed removal is only logged; the device counts as down either way.
    if (auto s = remove_simulated_routes(tools_dir_, config_.device, tun_route_destinations()); !s) {
      log_error("[TUN] cannot remove routes from the simulated routing table: " + s.error());
    }
  }
  log_info("[TUN] Tun adapter " + config_.device + " closed");
}

bool TunDevice::enabled() const {
  std::scoped_lock lock(mu_);
  return up_;
}

}  // namespace vorla::kernel_standin
