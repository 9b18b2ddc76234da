// The invitation area of the dev service, per account:
//   GET /user/invite/fetch     {"data": {"codes": [{"id","code","status","pv","created_at"}..],
//                              "stat": [invited, confirmed cents, pending cents, rate, available]}}
//   GET /user/invite/save      a new code ({"data": true}); at most 5 codes
//   GET /user/invite/details   commission records, "current" and "page_size" (default 10),
//                              {"data": [..], "total": N}
//   GET /user/comm/config      the user's configuration with "app_url", the service's origin
//                              (without it when the control says so; the public configuration,
//                              "/guest/comm/config", belongs to catalog_routes.cpp)
// A new account starts without a code and with 57 commission records (two pages of 50).
// Test control:
//   POST /__dev/invite {"email", "codes": [..], "records": N, "user_config_has_site": bool}
#include <httplib.h>

#include <algorithm>

#include "area_auth.hpp"
#include "dev_crypto.hpp"
#include "routes.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Checked by save alone. The control below may store a longer list, and save then refuses until a
// shorter one replaces it.
constexpr std::size_t kMaxCodes = 5;
// In Unix seconds. Record i is dated i hours later, and every code is answered with this instant
// itself.
constexpr std::int64_t kRecordsEpoch = 1764547200;  // 2025-12-01 00:00 UTC

// Builds records 1 to count, the same ones on each call. The amounts repeat every three records: i
// = 1 gives 3980 and 398, i = 2 gives 5970 and 597, i = 3 gives 1990 and 199. A count of 0 gives
// an empty list.
std::vector<ordered_json> seeded_records(std::int64_t count) {
  std::vector<ordered_json> out;
  for (std::int64_t i = 1; i <= count; ++i) {
    ordered_json r = {{"id", i},
                      {"order_amount", 1990 * (1 + i % 3)},
                      {"trade_no", "2025120" + std::to_string(100000 + i)},
                      {"get_amount", 199 * (1 + i % 3)},
                      {"created_at", kRecordsEpoch + i * 3600}};
    // Some services send the amount as text and the time in milliseconds.
    if (i % 7 == 0) r["get_amount"] = std::to_string(199 * (1 + i % 3));
    // The two variations are independent, so record 77 has both. Record 11 is dated 1764586800000
    // instead of 1764586800.
    if (i % 11 == 0) r["created_at"] = (kRecordsEpoch + i * 3600) * 1000;
    out.push_back(std::move(r));
  }
  return out;
}

// Reads both forms that seeded_records writes, so amounts sent as text still count in the totals.
// A value of another type counts as 0.
std::int64_t amount_of(const ordered_json& record) {
  const auto& a = record["get_amount"];
  if (a.is_number_integer()) return a.get<std::int64_t>();
  if (a.is_string()) return std::stoll(a.get<std::string>());
  return 0;
}

// Seeds the records only when the account is created, so later requests see what the control
// stored. Seeding adds 22686 cents, 19 rounds of 398 + 597 + 199. The reference points into the
// shared area, so use it only while mu is held.
InviteAccount& account_of(InviteArea& area, const std::string& email) {
  auto [it, added] = area.accounts.try_emplace(email);
  if (added) {
    it->second.records = seeded_records(57);
    for (const auto& r : it->second.records) it->second.confirmed_cents += amount_of(r);
  }
  return it->second;
}

std::string new_code() {
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string code;
  // The alphabet has 32 characters (no I, O, 0 or 1) and 256 is a multiple of 32, so a random byte
  // picks each one equally often. The unsigned type keeps the index from going negative.
  for (unsigned char c : random_bytes(8)) code += kAlphabet[c % 32];
  return code;
}

// Repeating the Host header keeps the port the client used, which matters when the service listens
// on a free port. The fallback names no port.
std::string origin_of(const DevRequest& req) {
  const auto host = req.headers.find("host");
  return "http://" + (host == req.headers.end() ? std::string("127.0.0.1") : host->second);
}

DevReply records_page(const InviteAccount& account, std::int64_t current, std::int64_t per) {
  // Out of range means the default, not the nearest limit: 500 gives pages of 10, not 100.
  if (per < 1 || per > 100) per = 10;
  ordered_json body = {{"status", "success"},
                       {"message", "操作成功"},
                       {"data", area_page(account.records, current, per)},
                       {"total", account.records.size()}};
  DevReply reply;
  reply.body = body.dump();
  return reply;
}

}  // namespace

void register_invite_routes(httplib::Server& server, DevState& state) {
  api_route(server, state, "GET", "/user/invite/fetch", [](DevState& s, const DevRequest& req) {
    const std::string* email = area_account(s, req);
    if (email == nullptr) return fail_reply(401, "未登录或登陆已过期");
    const InviteAccount& account = account_of(s.areas.invite, *email);
    ordered_json codes = ordered_json::array();
    // Ids are positions counted afresh on each fetch. Appending a code keeps the earlier ids,
    // while replacing the list through the control renumbers it.
    std::int64_t id = 0;
    for (const auto& code : account.codes) {
      codes.push_back({{"id", ++id}, {"code", code}, {"status", 0}, {"pv", 0},
                       {"created_at", kRecordsEpoch}});
    }
    // The confirmed sum is sent twice, as confirmed and as available. With three records the
    // answer is 3, 1194, 0, 10, 1194.
    return ok_reply({{"codes", std::move(codes)},
                     {"stat", {static_cast<std::int64_t>(account.records.size()),
                               account.confirmed_cents, 0, 10, account.confirmed_cents}}});
  });
  api_route(server, state, "GET", "/user/invite/save", [](DevState& s, const DevRequest& req) {
    const std::string* email = area_account(s, req);
    if (email == nullptr) return fail_reply(401, "未登录或登陆已过期");
    InviteAccount& account = account_of(s.areas.invite, *email);
    // Tests with >= because the control can leave more than kMaxCodes codes in the list.
    if (account.codes.size() >= kMaxCodes) return fail_reply(400, "已达到创建数量上限");
    account.codes.push_back(new_code());
    return ok_reply(true);
  });
  api_route(server, state, "GET", "/user/invite/details", [](DevState& s, const DevRequest& req) {
    const std::string* email = area_account(s, req);
    if (email == nullptr) return fail_reply(401, "未登录或登陆已过期");
    return records_page(account_of(s.areas.invite, *email), area_int_param(req, "current", 1),
                        area_int_param(req, "page_size", 10));
  });
  api_route(server, state, "GET", "/user/comm/config", [](DevState& s, const DevRequest& req) {
    if (area_account(s, req) == nullptr) return fail_reply(401, "未登录或登陆已过期");
    ordered_json data = {{"is_telegram", 0},        {"telegram_discuss_link", nullptr},
                         {"stripe_pk", nullptr},    {"withdraw_methods", {"支付宝", "USDT"}},
                         {"withdraw_close", 0},     {"currency", "CNY"},
                         {"currency_symbol", "¥"}, {"commission_distribution_enable", 0}};
    if (s.areas.invite.user_config_has_site) data["app_url"] = origin_of(req) + "/";
    return ok_reply(std::move(data));
  });
  server.Post("/__dev/invite", [&state](const httplib::Request& req, httplib::Response& res) {
    const auto control = area_control_request(req, res);
    if (!control) return;
    const json& fields = control->fields;
    std::scoped_lock lock(state.mu);
    // Creates and seeds an account not seen before, so a test can prepare it ahead of its first
    // fetch. Fields that are missing or of the wrong type leave their part unchanged.
    InviteAccount& account = account_of(state.areas.invite, control->email);
    if (fields.contains("codes") && fields["codes"].is_array()) {
      account.codes.clear();
      for (const auto& c : fields["codes"]) {
        if (c.is_string()) account.codes.push_back(c.get<std::string>());
      }
    }
    if (fields.contains("records") && fields["records"].is_number_integer()) {
      account.records = seeded_records(std::clamp<std::int64_t>(fields["records"].get<std::int64_t>(), 0, 1000));
      // The sum is stored apart from the records, so it must restart at 0 whenever they are
      // replaced, or the old amounts would stay in it.
      account.confirmed_cents = 0;
      for (const auto& r : account.records) account.confirmed_cents += amount_of(r);
    }
    // This switch belongs to the whole area: it changes the configuration answer for all accounts,
    // not just the one named by the e-mail.
    if (fields.contains("user_config_has_site") && fields["user_config_has_site"].is_boolean()) {
      state.areas.invite.user_config_has_site = fields["user_config_has_site"].get<bool>();
    }
    res.status = 204;
  });
}

}  // namespace vorla::dev
