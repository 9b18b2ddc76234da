// The dev service's transport controls, all under "/__dev/" (each area's routes file lists its
// own; `devservice --help` shows them all):
//   GET    /__dev/requests   the request log (JSON array, oldest first); DELETE clears it
//   POST   /__dev/faults     arms a fault: {"path": "/user/info" or "*", "mode": ..., "count": 1,
//                            ...params}; DELETE clears all. Modes, applied to API routes:
//     "delay"    {"ms"}: wait, then answer normally
//     "reply"    {"status", "body", "content_type"}: this raw answer instead (401, HTML, wrong
//                shape)
//     "close"    {"announced", "sent"}: announce a length, send part of it, drop the connection
//     "oversize" {"size", "chunked"}: a body of that many bytes, with or without Content-Length
//     "redirect" {"location"}: 302 to that target (default: the same one, a loop)
//     "answer"   {"tamper": "flip" | "no_salt" | "bad_salt" | "upper_true" | "yes_header" |
//                "wrap_whitespace"}: alters the encrypted answer
//   GET /__dev/bytes?n=N&chunked=1     N bytes of "a"
//   GET /__dev/redirect?n=K            K redirects in a row, then 200 "done"; ?loop=1 never ends
//   GET /__dev/slow?ms=M               answers after M ms
//   GET /__dev/slow_body?ms=M          headers at once, the body after M ms
//   GET /__dev/close                   headers and part of the body, then the connection drops
//   GET /__dev/health                  "ok"
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "api_route.hpp"
#include "routes.hpp"

namespace vorla::dev {
namespace {

std::size_t param_size(const httplib::Request& req, const char* name, std::size_t fallback) {
  if (!req.has_param(name)) return fallback;
  try {
    return static_cast<std::size_t>(std::stoull(req.get_param_value(name)));
  } catch (...) {
    return fallback;
  }
}

void sleep_ms(std::size_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::size_t>(ms, 60000)));
}

}  // namespace

void register_dev_routes(httplib::Server& server, DevState& state) {
  server.Get("/__dev/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.Get("/__dev/requests", [&state](const httplib::Request&, httplib::Response& res) {
    nlohmann::ordered_json log = nlohmann::ordered_json::array();
    {
      std::scoped_lock lock(state.mu);
      for (const auto& entry : state.requests) log.push_back(entry);
    }
    res.set_content(log.dump(), "application/json");
  });
  server.Delete("/__dev/requests", [&state](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(state.mu);
    state.requests.clear();
    res.status = 204;
  });
  server.Post("/__dev/faults", [&state](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json fields = nlohmann::json::parse(req.body, nullptr, false);
    if (!fields.is_object() || !fields.contains("mode") || !fields["mode"].is_string()) {
      res.status = 400;
      res.set_content("fault needs a JSON object with \"mode\"", "text/plain");
      return;
    }
    Fault f;
    f.path = fields.value("path", std::string("*"));
    f.mode = fields["mode"].get<std::string>();
    f.count = fields.value("count", 1);
    f.params = fields;
    std::scoped_lock lock(state.mu);
    state.faults.push_back(std::move(f));
    res.status = 204;
  });
  server.Delete("/__dev/faults", [&state](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(state.mu);
    state.faults.clear();
    res.status = 204;
  });

  server.Get("/__dev/bytes", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t n = param_size(req, "n", 0);
    const bool chunked = req.get_param_value("chunked") == "1";
    auto sent = std::make_shared<std::size_t>(0);
    auto chunk = std::make_shared<std::string>(64 * 1024, 'a');
    auto provide = [n, sent, chunk](httplib::DataSink& sink) {
      if (*sent >= n) {
        sink.done();
        return true;
      }
      const std::size_t k = std::min(chunk->size(), n - *sent);
      *sent += k;
      return sink.write(chunk->data(), k);
    };
    if (chunked) {
      res.set_chunked_content_provider(
          "text/plain", [provide](std::size_t, httplib::DataSink& sink) { return provide(sink); });
    } else {
      res.set_content_provider(
          n, "text/plain",
          [provide](std::size_t, std::size_t, httplib::DataSink& sink) { return provide(sink); });
    }
  });
  server.Get("/__dev/redirect", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("loop") == "1") {
      res.status = 302;
      res.set_header("Location", "/__dev/redirect?loop=1");
      return;
    }
    const std::size_t n = param_size(req, "n", 0);
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/__dev/redirect?n=" + std::to_string(n - 1));
  });
  server.Get("/__dev/slow", [](const httplib::Request& req, httplib::Response& res) {
    sleep_ms(param_size(req, "ms", 1000));
    res.set_content("slow", "text/plain");
  });
  server.Get("/__dev/slow_body", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t ms = param_size(req, "ms", 1000);
    res.set_chunked_content_provider("text/plain",
                                     [ms](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) {
                                         sink.write("x", 1);
                                         return true;
                                       }
                                       sleep_ms(ms);
                                       sink.write("late", 4);
                                       sink.done();
                                       return true;
                                     });
  });
  server.Get("/__dev/close", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "text/plain",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("partial", 7);
                               return false;
                             });
  });

  // Echoes the decrypted request, so tests can check both directions of both forms.
  auto echo = [](DevState&, const DevRequest& req) {
    nlohmann::ordered_json data;
    data["method"] = req.method;
    data["path"] = req.path;
    data["encrypted"] = req.encrypted;
    data["body"] = req.body;
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [name, value] : req.params) params[name] = value;
    data["params"] = std::move(params);
    return ok_reply(std::move(data));
  };
  api_route(server, state, "GET", "/__dev/echo", echo);
  api_route(server, state, "POST", "/__dev/echo", echo);
}

}  // namespace vorla::dev
