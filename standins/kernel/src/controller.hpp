// The HTTP controller: "/version", "/configs" (GET, PATCH), "/proxies" (list, one, select,
// delay) and "/connections", each behind "Authorization: Bearer <secret>".
// Thread-safe: the server answers on its own worker threads; everything it reads or changes is
// thread-safe itself. start() and stop() belong to the thread that runs the kernel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "config.hpp"
#include "connections.hpp"
#include "proxies.hpp"
#include "tun.hpp"

namespace httplib {
class Server;
}

namespace vorla::kernel_standin {

// What the controller shows and changes; every member must outlive the controller.
struct ControllerView {
  const StandinConfig& config;
  ProxySet& proxies;
  ConnectionTable& table;
  TunDevice& tun;
  std::uint16_t mixed_port = 0;
  std::string version;
  bool sniffing = false;
};

class Controller {
 public:
  explicit Controller(ControllerView view);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Binds the configured address (port 0: any free one); answers the bound port or the error.
  [[nodiscard]] Result<std::uint16_t, std::string> bind(const std::string& host, std::uint16_t port);
  void start();
  void stop();

 private:
  void install_routes();
  ControllerView view_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
};

}  // namespace vorla::kernel_standin
