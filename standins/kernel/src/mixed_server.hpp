// The mixed port: HTTP proxy (absolute-form requests and CONNECT) and SOCKS5 (no authentication,
// CONNECT) on one loopback listener. Every connection is relayed directly to its destination and
// counted in the ConnectionTable.
// Thread-safe: start() runs the accept loop on its own thread and each connection on one more;
// stop() may be called from any thread, once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "connections.hpp"
#include "net.hpp"
#include "proxies.hpp"

namespace vorla::kernel_standin {

class MixedServer {
 public:
  // Both must outlive the server.
  MixedServer(const ProxySet& proxies, ConnectionTable& table) : proxies_(proxies), table_(table) {}
  MixedServer(const MixedServer&) = delete;
  MixedServer& operator=(const MixedServer&) = delete;
  ~MixedServer() { stop(); }

  // Binds 127.0.0.1 on the port (0: any free one); answers the bound port or the system's error.
  [[nodiscard]] Result<std::uint16_t, std::string> bind(std::uint16_t port);
  void start();
  // Closes the listener, cuts every open connection and waits for their threads.
  void stop();

 private:
  void accept_loop();
  void serve(UniqueFd client, std::string peer_ip, std::uint16_t peer_port);
  void serve_http(int client, const std::string& peer_ip, std::uint16_t peer_port);
  void serve_socks5(int client, const std::string& peer_ip, std::uint16_t peer_port);
  struct Dialled {
    Upstream upstream;
    RouteDecision decision;
  };
  struct DialFailure {
    bool rejected = false;  // by a rule; otherwise the connection failed
    ConnectFailure failure;
  };
  // Routes the destination, connects directly and judges IP rules on the address reached.
  [[nodiscard]] Result<Dialled, DialFailure> dial(const std::string& host, std::uint16_t port,
                                                  bool literal);
  // Lists the connection, tells the client it is granted, relays, and unlists it.
  void carry(int client, const std::string& peer_ip, std::uint16_t peer_port, const char* type,
             const std::string& host, std::uint16_t port, Dialled& dialled,
             const std::function<bool()>& grant, const std::string& pending_up);
  void relay(int client, int upstream, Connection& conn, const std::string& pending_up);
  class Tracked;
  void track(int fd);
  void untrack(int fd);

  const ProxySet& proxies_;
  ConnectionTable& table_;
  UniqueFd listener_;
  std::thread accept_thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> live_fds_;
  int live_handlers_ = 0;
};

}  // namespace vorla::kernel_standin
