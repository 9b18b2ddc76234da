#include "route_table.hpp"

#include <algorithm>

#include "standin/macos_state.hpp"

namespace vorla::kernel_standin {

namespace macos = vorla::macos_standin;

std::string tools_folder(const std::string& tools_dir) {
  return tools_dir.empty() ? macos::built_tools_dir().string() : tools_dir;
}

Status<std::string> add_simulated_routes(const std::string& tools_dir,
                                         const std::vector<SimulatedRoute>& add) {
  const macos::StateFile state(tools_folder(tools_dir));
  return state.update([&](macos::MacState& mac) {
    for (const auto& r : add) {
      // A route counts as present when destination and interface agree; the gateway is not
      // compared. Adding the same list twice therefore leaves one entry for each.
      const bool present = std::any_of(mac.routes.begin(), mac.routes.end(), [&](const macos::Route& e) {
        return e.destination == r.destination && e.netif == r.netif;
      });
      if (!present) mac.routes.push_back(macos::Route{r.destination, r.gateway, "UGSc", r.netif, ""});
    }
    return true;
  });
}

Status<std::string> remove_simulated_routes(const std::string& tools_dir, const std::string& netif,
                                            const std::vector<std::string>& destinations) {
  const macos::StateFile state(tools_folder(tools_dir));
  return state.update([&](macos::MacState& mac) {
    const auto before = mac.routes.size();
    std::erase_if(mac.routes, [&](const macos::Route& e) {
      // The interface must match as well, so another interface's route to the same destination
      // stays.
      return e.netif == netif &&
             std::find(destinations.begin(), destinations.end(), e.destination) != destinations.end();
    });
    return mac.routes.size() != before;
  });
}

}  // namespace vorla::kernel_standin
