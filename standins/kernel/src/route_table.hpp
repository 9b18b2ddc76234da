// The simulated Mac's IPv4 routing table, kept by the stand-in macOS tools in their state file
// (through their state library, so the format has one owner). The kernel only adds its TUN
// routes and removes them again; the tools' netstat prints them and their route deletes them.
// Thread-safe across processes: every change is a locked read-modify-write of the state file.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::kernel_standin {

struct SimulatedRoute {
  std::string destination;  // canonical text such as "1.0.0.0/8"
  std::string gateway;
  std::string netif;
};

// The tools folder, or the one the build installed the tools in when tools_dir is empty.
[[nodiscard]] std::string tools_folder(const std::string& tools_dir);

[[nodiscard]] Status<std::string> add_simulated_routes(const std::string& tools_dir,
                                                       const std::vector<SimulatedRoute>& routes);
[[nodiscard]] Status<std::string> remove_simulated_routes(
    const std::string& tools_dir, const std::string& netif,
    const std::vector<std::string>& destinations);

}  // namespace vorla::kernel_standin
