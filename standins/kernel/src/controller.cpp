/*
 * Serves the kernel's HTTP control interface as JSON on a thread of its own. The constructor sets
 * the server up and installs the routes; bind() must then succeed before start(), and stop() ends
 * the loop and joins the thread. A request first passes the check of its bearer secret and then
 * reaches a handler, which reads or changes the proxies, the TUN state and the connection table
 * through the shared view_. Handlers run on the server's worker threads, so what they touch in the
 * view has to stand concurrent use.
 */
#include "controller.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/io_error.hpp"
#include "delay.hpp"
#include "log.hpp"

namespace vorla::kernel_standin {
namespace {

using ordered_json = nlohmann::ordered_json;

void answer(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void answer_message(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, ordered_json{{"message", message}});
}

// Compares without an early exit, so the time taken says nothing about the secret.
bool same_secret(const std::string& given, const std::string& secret) {
  if (given.size() != secret.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Differences are gathered with OR, so one unequal byte anywhere leaves diff non-zero whatever
    // follows it.
    diff |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return diff == 0;
}

std::uint64_t resident_bytes() {
  // The first two numbers of this Linux file are the total and the resident size in pages: 2500
  // resident pages of 4096 bytes give 10240000. On a system without the file both stay 0 and so
  // does the answer.
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

ordered_json proxy_json(const ProxyInfo& p) {
  ordered_json j{{"name", p.name}, {"type", p.type}, {"history", ordered_json::array()},
                 {"udp", false}};
  // Only an entry with a current choice gets "now" and "all"; for the others the keys are absent,
  // not null.
  if (p.now) {
    j["now"] = *p.now;
    j["all"] = p.all;
  }
  return j;
}

}  // namespace

Controller::Controller(ControllerView view)
    : view_(std::move(view)), server_(std::make_unique<httplib::Server>()) {
  // A stop waits for every worker, and a worker holding an idle keep-alive connection waits out
  // its timeout: the caller's short SIGTERM wait must not run out on that. One request per
  // connection leaves no idle connection behind; a client that connects and sends nothing holds
  // a stop for at most a second.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(1);
  // One listener a port, as the real kernel has: the library's default (SO_REUSEPORT) would let a
  // second kernel bind the same port and take some of this one's connections.
  server_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Bounds the wait for a client that sends nothing, which is where the one second above comes
  // from.
  server_->set_read_timeout(1, 0);
  install_routes();
}

// The handlers capture this, so the thread must have ended before the members go. A std::thread
// destroyed while still joinable would also terminate the process.
Controller::~Controller() { stop(); }

Result<std::uint16_t, std::string> Controller::bind(const std::string& host, std::uint16_t port) {
  // Cleared so that an old error is not taken for the reason of this failure. If it is still 0
  // after a failed bind, the general text is used.
  errno = 0;
  if (port == 0) {
    // For port 0 the system picks the port, and the returned number is the one actually bound,
    // which callers need in order to announce it.
    const int bound = server_->bind_to_any_port(host);
    if (bound <= 0) return fail(errno != 0 ? io_error_text(errno) : std::string("cannot listen"));
    return static_cast<std::uint16_t>(bound);
  }
  if (!server_->bind_to_port(host, port)) {
    return fail(errno != 0 ? io_error_text(errno) : std::string("cannot listen"));
  }
  return port;
}

void Controller::start() {
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost and leave stop() waiting for ever.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Controller::stop() {
  if (server_) server_->stop();
  // After the join the thread is no longer joinable, so calling stop() again, as the destructor
  // does after an explicit stop, is harmless.
  if (thread_.joinable()) thread_.join();
}

void Controller::install_routes() {
  auto& srv = *server_;
  // Built once and copied into the handler, so the secret is fixed when the routes are installed.
  const std::string expected = "Bearer " + view_.config.secret;
  // Runs before routing, so an unknown path without the right header also gets 401 and not 404.
  srv.set_pre_routing_handler([expected](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_header_value("Authorization"), expected)) {
      answer_message(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A handler that throws must answer, never take the kernel down.
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answer_message(res, 500, "internal error");
  });

  srv.Get("/version", [this](const httplib::Request&, httplib::Response& res) {
    answer(res, 200, ordered_json{{"version", view_.version}});
  });

  srv.Get("/configs", [this](const httplib::Request&, httplib::Response& res) {
    // The device, stack and route settings come from the configuration, but "enable" and "mode"
    // are asked for on each request and show later changes.
    const auto& tun = view_.tun.config();
    answer(res, 200,
           ordered_json{{"port", 0},
                        {"socks-port", 0},
                        {"redir-port", 0},
                        {"tproxy-port", 0},
                        {"mixed-port", view_.mixed_port},
                        {"allow-lan", false},
                        {"bind-address", "127.0.0.1"},
                        {"mode", view_.proxies.mode()},
                        {"log-level", "info"},
                        {"ipv6", false},
                        {"sniffing", view_.sniffing},
                        {"tun",
                         {{"enable", view_.tun.enabled()},
                          {"device", tun.device},
                          {"stack", tun.stack},
                          {"auto-route", tun.auto_route}}}});
  });

  srv.Patch("/configs", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions switched off, malformed JSON gives a discarded value, which is not an object
    // and so ends in the 400 below.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) return answer_message(res, 400, "Body invalid");
    // Both settings are collected and checked before either is applied, so a body with a good mode
    // and a bad "tun" changes nothing. Keep new keys to the same order.
    std::optional<std::string> mode;
    std::optional<bool> tun_enable;
    if (const auto it = body.find("mode"); it != body.end()) {
      if (!it->is_string()) return answer_message(res, 400, "Body invalid");
      mode = normalise_mode(it->get<std::string>());
      if (!mode) return answer_message(res, 400, "Body invalid: unknown mode");
    }
    if (const auto it = body.find("tun"); it != body.end()) {
      if (!it->is_object()) return answer_message(res, 400, "Body invalid");
      if (const auto e = it->find("enable"); e != it->end()) {
        if (!e->is_boolean()) return answer_message(res, 400, "Body invalid");
        tun_enable = e->get<bool>();
      }
    }
    if (mode && *mode != view_.proxies.mode()) {
      view_.proxies.set_mode(*mode);
      log_info("switched mode to " + *mode);
    }
    if (tun_enable) {
      // The result of up() does not alter the answer, which is 204 either way; a client learns the
      // real state from "enable" in GET /configs.
      if (*tun_enable) {
        (void)view_.tun.up();
      } else {
        view_.tun.down();
      }
    }
    res.status = 204;
  });

  srv.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json all = ordered_json::object();
    for (const auto& p : view_.proxies.all()) all[p.name] = proxy_json(p);
    answer(res, 200, ordered_json{{"proxies", all}});
  });

  // Must be registered before the plain /proxies/(.+) route. That pattern also matches slashes and
  // the library takes the first match, so "/proxies/A/delay" would be looked up as a proxy named
  // "A/delay".
  srv.Get(R"(/proxies/(.+)/delay)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = req.matches[1];
    const auto proxy = view_.proxies.find(name);
    if (!proxy) return answer_message(res, 404, "Resource not found");
    const std::string url = req.get_param_value("url");
    const std::string timeout_text = req.get_param_value("timeout");
    int timeout_ms = 0;
    try {
      std::size_t used = 0;
      // std::stoi stops at the first character that is not a digit: "500ms" gives 500 with used at
      // 3 of 5 characters, so the value is reset to 0 and refused below. Empty or overflowing text
      // throws and ends the same way.
      timeout_ms = std::stoi(timeout_text, &used);
      if (used != timeout_text.size()) timeout_ms = 0;
    } catch (const std::exception&) {
      timeout_ms = 0;
    }
    if (url.empty() || timeout_ms <= 0 || timeout_ms > 60000) {
      return answer_message(res, 400, "Body invalid");
    }
    if (proxy->name == "REJECT" || proxy->name == "REJECT-DROP") {
      return answer_message(res, 503, "An error occurred in the delay test");
    }
    // The proxy's name is not passed on, so it decides only the 404 and the rejecting entries
    // above. The measurement occupies this worker until it returns.
    const auto outcome = measure_delay(url, timeout_ms, req.get_param_value("expected"));
    switch (outcome.status) {
      case DelayStatus::Ok:
        return answer(res, 200, ordered_json{{"delay", outcome.delay_ms}});
      case DelayStatus::Timeout:
        return answer_message(res, 504, "Timeout");
      case DelayStatus::UnexpectedStatus:
      case DelayStatus::Failed:
        return answer_message(res, 503, "An error occurred in the delay test");
    }
  });

  srv.Get(R"(/proxies/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const auto proxy = view_.proxies.find(req.matches[1]);
    if (!proxy) return answer_message(res, 404, "Resource not found");
    answer(res, 200, proxy_json(*proxy));
  });

  srv.Put(R"(/proxies/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string group = req.matches[1];
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    // The key's presence is tested first because operator[] on a const JSON object must not be
    // used with a missing key.
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      return answer_message(res, 400, "Body invalid");
    }
    const std::string member = body["name"].get<std::string>();
    switch (view_.proxies.select(group, member)) {
      case SelectResult::Ok:
        log_info("group " + group + " now uses " + member);
        res.status = 204;
        return;
      case SelectResult::UnknownGroup:
        return answer_message(res, 404, "Resource not found");
      case SelectResult::NotSelectable:
        return answer_message(res, 400, "Must be a Selector");
      case SelectResult::NotMember:
        return answer_message(res, 400, "Selector update error: " + member + " is not a member");
    }
  });

  srv.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
    ordered_json list = ordered_json::array();
    // Works on copies, so the table's lock is not held while the JSON is built.
    for (const auto& c : view_.table.snapshot()) {
      list.push_back(ordered_json{
          {"id", c.id},
          {"metadata",
           {{"network", "tcp"},
            {"type", c.meta.type},
            {"sourceIP", c.meta.source_ip},
            {"destinationIP", c.meta.destination_ip},
            {"sourcePort", std::to_string(c.meta.source_port)},
            {"destinationPort", std::to_string(c.meta.destination_port)},
            {"host", c.meta.host}}},
          {"upload", c.upload},
          {"download", c.download},
          {"start", c.start},
          {"chains", c.meta.chains},
          {"rule", c.meta.rule},
          {"rulePayload", c.meta.rule_payload}});
    }
    // The totals are read after the snapshot and include closed connections, so they need not
    // equal the sum over the list.
    answer(res, 200,
           ordered_json{{"downloadTotal", view_.table.download_total()},
                        {"uploadTotal", view_.table.upload_total()},
                        {"connections", list},
                        {"memory", resident_bytes()}});
  });
}

}  // namespace vorla::kernel_standin
