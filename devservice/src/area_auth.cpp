// The sign-ins of the account areas, and their control:
//   POST /__dev/session {"email"}: a new sign-in -> {"auth_data","token"}; accepted by the notice,
//        ticket-list, invitation and traffic routes and, once the shop area is published in
//        DevState, by the shop's routes (ticket actions included).
#include "area_auth.hpp"

#include <httplib.h>

#include <chrono>
#include <charconv>

#include "dev_crypto.hpp"
#include "routes.hpp"
#include "shop_state.hpp"

namespace vorla::dev {

// The pointer refers to the e-mail stored in the session map itself, so use it while DevState::mu
// is still held.
const std::string* area_account(const DevState& state, const DevRequest& req) {
  const auto& own = state.areas.sessions;
  // The key is the whole "Authorization" value, "Bearer " included, so it is looked up unparsed.
  // These areas' own sign-ins win; the shop's are asked only when none matches.
  if (auto it = own.find(req.authorization); it != own.end()) return &it->second;
  if (state.areas.shop) return shop_account(*state.areas.shop, req);
  return nullptr;
}

std::int64_t area_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A query parameter takes precedence over a JSON member of the same name. The whole text must be a
// decimal integer: "12" gives 12, while "12x", " 12", "+12" and a number too large for 64 bits
// give the fallback.
std::int64_t area_int_param(const DevRequest& req, const std::string& name, std::int64_t fallback) {
  std::string text;
  if (auto it = req.params.find(name); it != req.params.end()) {
    text = it->second;
  } else if (req.json.is_object() && req.json.contains(name)) {
    const nlohmann::json& v = req.json[name];
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // A member of another type, such as 1.5 or true, leaves the text empty and so ends in the
    // fallback.
    if (v.is_string()) text = v.get<std::string>();
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fallback;
  return value;
}

nlohmann::ordered_json area_page(const std::vector<nlohmann::ordered_json>& items,
                                 std::int64_t current, std::int64_t per) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  const auto size = static_cast<std::int64_t>(items.size());
  // Bounds the page before multiplying. With 7 items and 5 per page, 7 / 5 + 1 = 2 is the last
  // page accepted, and it holds items 5 and 6; with 10 items page 3 passes too, but starts at 10
  // and stays empty.
  if (per < 1 || current < 1 || current > size / per + 1) return list;  // no overflow below
  for (std::int64_t i = (current - 1) * per; i < size && i < current * per; ++i) {
    list.push_back(items[static_cast<std::size_t>(i)]);
  }
  return list;
}

std::optional<ControlRequest> area_control_request(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // gets the same 400 as an array or a number.
  ControlRequest out{nlohmann::json::parse(req.body, nullptr, false), "demo@vorlanix.test"};
  if (!out.fields.is_object()) {
    res.status = 400;
    res.set_content("expected a JSON object", "text/plain");
    return std::nullopt;
  }
  if (out.fields.contains("email") && out.fields["email"].is_string()) out.email = out.fields["email"];
  return out;
}

void register_area_session_routes(httplib::Server& server, DevState& state) {
  server.Post("/__dev/session", [&state](const httplib::Request& req, httplib::Response& res) {
    // Unlike area_control_request, a missing or malformed body is no error here: the sign-in then
    // goes to the demo account.
    const nlohmann::json fields = nlohmann::json::parse(req.body, nullptr, false);
    std::string email = "demo@vorlanix.test";
    if (fields.is_object() && fields.contains("email") && fields["email"].is_string()) email = fields["email"];
    const std::string auth_data = "Bearer " + to_hex(random_bytes(16));
    const std::string token = to_hex(random_bytes(16));
    {
      // The random values are made before locking, so the lock covers just the map writes.
      std::scoped_lock lock(state.mu);
      state.areas.sessions[auth_data] = email;
      // The shop keeps its own session map, so its routes accept this sign-in only if it is
      // entered there as well. The pointer is null until the shop is published.
      if (state.areas.shop) state.areas.shop->sessions[auth_data] = email;
    }
    res.set_content(nlohmann::ordered_json{{"auth_data", auth_data}, {"token", token}}.dump(),
                    "application/json");
  });
}

}  // namespace vorla::dev
