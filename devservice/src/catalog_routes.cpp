// The API catalogue and the stand-ins for the service's two built-in origins.
//   GET /catalogs/N/apis.json (N = 1..6)  catalogue copy N. By default
//       {"apis": [{"id": "dev-N", "origin": "http://" + the request's Host}]}.
//   POST   /__dev/catalogs   {"slot": N, "status": 200, "body": text, "delay_ms": 0, "close": false}:
//                            how copy N answers from now on; DELETE resets every copy
//   GET /api/v1/guest/comm/config          the probe target (an API route: faults apply)
// The built-in origins' stand-ins are this one server under two host names, "127.0.0.1" and
// "localhost" (both loopback); each can fail by itself:
//   POST   /__dev/origins    {"host": "localhost", "mode": "close" | "status" | "delay",
//                            "status": 503, "ms": 1000}: every non-"/__dev/" request with that
//                            Host host fails so ("close": headers, part of the body, then the
//                            connection drops; "delay": waits, then answers normally);
//                            DELETE clears all
// Guarded by DevState::mu; the waits happen without it.
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "api_route.hpp"
#include "routes.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct CatalogSlot {
  int status = 200;
  std::optional<std::string> body;  // none: the default catalogue
  int delay_ms = 0;
  bool close = false;
};

struct OriginFault {
  std::string mode;
  int status = 503;
  int ms = 1000;
};

struct CatalogBook {
  std::array<CatalogSlot, 6> slots;
  std::map<std::string, OriginFault> origins;  // by host name, without the port
};

// The host name of a Host header: "[::1]:80" -> "[::1]", "localhost:80" -> "localhost".
std::string host_name(const std::string& host) {
  if (host.starts_with('[')) return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(ms, 0, 60000))); }

// Headers and part of an announced body, then the connection is dropped.
void close_early(httplib::Response& res) {
  res.set_content_provider(1000, "application/json",
                           [](std::size_t, std::size_t, httplib::DataSink& sink) {
                             sink.write("{\"status\"", 9);
                             return false;
                           });
}

void register_catalog_copies(httplib::Server& server, DevState& state, const std::shared_ptr<CatalogBook>& book) {
  server.Get(R"(/catalogs/([1-6])/apis\.json)", [&state, book](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1].str());
    CatalogSlot slot;
    {
      std::scoped_lock lock(state.mu);
      slot = book->slots[static_cast<std::size_t>(n - 1)];
    }
    sleep_ms(slot.delay_ms);
    if (slot.close) {
      close_early(res);
      return;
    }
    res.status = slot.status;
    if (slot.body) {
      res.set_content(*slot.body, "application/json");
      return;
    }
    ordered_json catalog;
    catalog["apis"] = ordered_json::array(
        {ordered_json{{"id", "dev-" + std::to_string(n)}, {"origin", "http://" + req.get_header_value("Host")}}});
    res.set_content(catalog.dump(), "application/json");
  });
  server.Post("/__dev/catalogs", [&state, book](const httplib::Request& req, httplib::Response& res) {
    const json fields = json::parse(req.body, nullptr, false);
    const int n = fields.is_object() ? fields.value("slot", 0) : 0;
    if (n < 1 || n > 6) {
      res.status = 400;
      res.set_content("catalogue control needs {\"slot\": 1..6, ...}", "text/plain");
      return;
    }
    CatalogSlot slot;
    slot.status = fields.value("status", 200);
    if (fields.contains("body") && fields["body"].is_string()) slot.body = fields["body"].get<std::string>();
    slot.delay_ms = fields.value("delay_ms", 0);
    slot.close = fields.value("close", false);
    std::scoped_lock lock(state.mu);
    book->slots[static_cast<std::size_t>(n - 1)] = std::move(slot);
    res.status = 204;
  });
  server.Delete("/__dev/catalogs", [&state, book](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(state.mu);
    book->slots = {};
    res.status = 204;
  });
}

void register_origin_faults(httplib::Server& server, DevState& state, const std::shared_ptr<CatalogBook>& book) {
  server.Post("/__dev/origins", [&state, book](const httplib::Request& req, httplib::Response& res) {
    const json fields = json::parse(req.body, nullptr, false);
    if (!fields.is_object() || !fields.contains("host") || !fields["host"].is_string() ||
        !fields.contains("mode") || !fields["mode"].is_string()) {
      res.status = 400;
      res.set_content("origin fault needs {\"host\", \"mode\"}", "text/plain");
      return;
    }
    OriginFault f{fields["mode"].get<std::string>(), fields.value("status", 503), fields.value("ms", 1000)};
    std::scoped_lock lock(state.mu);
    book->origins[fields["host"].get<std::string>()] = std::move(f);
    res.status = 204;
  });
  server.Delete("/__dev/origins", [&state, book](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(state.mu);
    book->origins.clear();
    res.status = 204;
  });
  server.set_pre_routing_handler([&state, book](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/__dev/")) return httplib::Server::HandlerResponse::Unhandled;
    std::optional<OriginFault> fault;
    {
      std::scoped_lock lock(state.mu);
      auto it = book->origins.find(host_name(req.get_header_value("Host")));
      if (it != book->origins.end()) fault = it->second;
    }
    if (!fault) return httplib::Server::HandlerResponse::Unhandled;
    if (fault->mode == "delay") {
      sleep_ms(fault->ms);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (fault->mode == "close") {
      close_early(res);
    } else {
      res.status = fault->status;
      res.set_content(R"({"status":"fail","message":"origin down"})", "application/json");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace

void register_catalog_routes(httplib::Server& server, DevState& state) {
  auto book = std::make_shared<CatalogBook>();
  register_catalog_copies(server, state, book);
  register_origin_faults(server, state, book);
  api_route(server, state, "GET", "/guest/comm/config", [](DevState&, const DevRequest& req) {
    ordered_json data;
    // The site the invitation link falls back to: this service itself.
    const auto host = req.headers.find("host");
    data["app_url"] =
        "http://" + (host == req.headers.end() ? std::string("127.0.0.1") : host->second) + "/";
    data["is_email_verify"] = 1;
    data["is_invite_force"] = 0;
    data["email_whitelist_suffix"] = 0;
    data["is_recaptcha"] = 0;
    data["app_description"] = "Vorlanix dev service";
    return ok_reply(std::move(data));
  });
}

}  // namespace vorla::dev
