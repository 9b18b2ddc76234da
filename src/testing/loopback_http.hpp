// LoopbackHttp: an HTTP server of the test's own on 127.0.0.1 and a port the system picks, on a
// thread of its own, with the handlers the test gives, counting the requests it answered. Stands
// for the connectivity check, the exit lookups and a controller that answers what a test needs.
// One owner; the handlers run on the server's threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace vorla::desktop::testing {

class LoopbackHttp {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every method and path goes to `handler`.
  explicit LoopbackHttp(Handler handler) {
    auto counted = [this, handler](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      handler(req, res);
    };
    server_.Get(".*", counted);
    server_.Put(".*", counted);
    server_.Patch(".*", counted);
    server_.Post(".*", counted);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~LoopbackHttp() {
    server_.stop();
    thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://" + address() + path;
  }
  [[nodiscard]] int requests() const { return requests_; }

  // A handler answering `status` with a JSON body.
  static Handler json(int status, std::string body) {
    return [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    };
  }

 private:
  httplib::Server server_;
  std::atomic<int> requests_{0};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vorla::desktop::testing
