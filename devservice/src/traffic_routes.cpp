// The traffic log of the dev service: GET "/user/stat/getTrafficLog", the account's per-record
// traffic newest first, in pages ("current", "page_size"; without them page 1 of the area's page
// size, 50), answered {"data": [..], "total": N, "current_page": P}. A new account gets ten days of
// records every three hours before the first request (80 records, two pages), in the shapes
// services send: counts as numbers or texts, times in seconds or milliseconds.
// Test control:
//   POST /__dev/traffic {"email", "records": [..] | "seed_now": T, "page_size": N}: the account's
//        records as given, or ten days of records up to T; the page size of every account
#include <httplib.h>

#include "area_auth.hpp"
#include "routes.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::vector<ordered_json> seeded_traffic(std::int64_t now) {
  std::vector<ordered_json> out;
  const std::int64_t last = now - now % 10800;  // the last three-hour mark
  for (std::int64_t i = 0; i < 80; ++i) {
    const std::int64_t at = last - i * 10800;
    ordered_json r = {{"user_id", 1},
                      {"u", 1048576 * (1 + i % 5)},
                      {"d", 10485760 * (1 + i % 4)},
                      {"record_at", at},
                      {"server_rate", "1.00"}};
    if (i % 6 == 1) r["u"] = " " + std::to_string(1048576 * (1 + i % 5)) + " ";
    if (i % 9 == 2) r["record_at"] = at * 1000;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<ordered_json>& records_of(TrafficArea& area, const std::string& email) {
  auto [it, added] = area.records.try_emplace(email);
  if (added) it->second = seeded_traffic(area_now());
  return it->second;
}

}  // namespace

void register_traffic_routes(httplib::Server& server, DevState& state) {
  api_route(server, state, "GET", "/user/stat/getTrafficLog", [](DevState& s, const DevRequest& req) {
    const std::string* email = area_account(s, req);
    if (email == nullptr) return fail_reply(401, "未登录或登陆已过期");
    const std::vector<ordered_json>& records = records_of(s.areas.traffic, *email);
    const std::int64_t current = area_int_param(req, "current", 1);
    std::int64_t per = area_int_param(req, "page_size", s.areas.traffic.page_size);
    if (per < 1 || per > 500) per = 50;
    ordered_json body = {{"status", "success"},
                         {"message", "操作成功"},
                         {"data", area_page(records, current, per)},
                         {"total", records.size()},
                         {"current_page", current}};
    DevReply reply;
    reply.body = body.dump();
    return reply;
  });
  server.Post("/__dev/traffic", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto control = area_control_request(req, res);
    if (!control) return;
    const json& fields = control->fields;
    std::scoped_lock lock(state.mu);
    TrafficArea& area = state.areas.traffic;
    std::vector<ordered_json>& records = records_of(area, control->email);
    if (fields.contains("records") && fields["records"].is_array()) {
      records.clear();
      for (const auto& r : fields["records"]) records.push_back(r);
    } else if (fields.contains("seed_now") && fields["seed_now"].is_number_integer()) {
      records = seeded_traffic(fields["seed_now"].get<std::int64_t>());
    }
    if (fields.contains("page_size") && fields["page_size"].is_number_integer()) {
      area.page_size = fields["page_size"].get<int>();
    }
    res.status = 204;
  });
}

}  // namespace vorla::dev
