// The shop area of the dev service: plans, coupons, orders, payment methods, checkout and order
// status ("/user/plan/fetch", "/user/coupon/check", "/user/order/..."), with real state per
// account. A request is signed in with any session area_account accepts (area_auth.hpp; POST
// /__dev/session issues one); others get 401. Test controls:
//   DELETE /__dev/shop/session     revokes every session the shop accepts (the next request
//                                  answers 401)
//   GET    /__dev/shop/orders      every account's orders, as the service holds them
//   POST   /__dev/shop/orders/pay  {"trade_no", "status" (default 3)}: the payment arrived
//   POST   /__dev/shop/shapes      answer shapes; "" is the plain default of each:
//            "order_list": "paged"; "plan_list": "object" (no list); "status": "text",
//            "object", "null", "out_of_range"; "checkout": "checkout_type", "nested",
//            "json_text", "bare_url", "inner_data", "unknown_type", "no_type", "ftp_link",
//            "upper_scheme"
//   GET    /__dev/cashier?trade_no=T             the cashier page (a form that pays the order)
//   POST   /__dev/cashier/pay (form trade_no=T)  pays it
// Checkout answers by method: "qr" {"type": 0, "data": cashier URL as QR content}, "cashier"
// {"type": 1, "data": cashier URL}, "poll" and every zero total {"type": -1, "data": true}; a
// polled order is "opening" (1) once and done (3) from the next status check on.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "area_auth.hpp"
#include "routes.hpp"
#include "shop_state.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Whole Unix seconds from the system clock, the unit in which orders store created_at.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A text member of an object, or `fallback` when it is missing or of another type.
template <class Json>
std::string text_of(const Json& object, const char* key, const std::string& fallback = "") {
  // The key must be known to exist before it is read: operator[] on a const JSON object is
  // undefined for a missing key.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return fallback;
  return object[key].template get<std::string>();
}

// A missing parameter reads as an empty text, so the order lookups need no separate check and
// answer through their not-found branch.
std::string param(const DevRequest& req, const std::string& name) {
  auto it = req.params.find(name);
  return it == req.params.end() ? std::string() : it->second;
}

// Plan ids may be numbers or texts: id 3 matches 3 and "3" but not "03". Plans without an id are
// skipped and the first match wins. The pointer leads into shop.plans, so use it only while mu is
// held.
const ordered_json* find_plan(const ShopState& shop, std::int64_t id) {
  for (const auto& plan : shop.plans) {
    if (!plan.contains("id")) continue;
    const auto& pid = plan["id"];
    if ((pid.is_number_integer() && pid.get<std::int64_t>() == id) ||
        (pid.is_string() && pid.get<std::string>() == std::to_string(id))) {
      return &plan;
    }
  }
  return nullptr;
}

// The price of a period in cents, from top-level cents or the "prices" object in yuan.
std::optional<std::int64_t> plan_price(const ordered_json& plan, const std::string& period) {
  // The table is also the list of accepted periods. Without the lookup, a period such as "id"
  // would read the plan's id as its price.
  static const std::map<std::string, std::string> kPricesKey = {
      {"month_price", "monthly"},         {"quarter_price", "quarterly"},
      {"half_year_price", "half_yearly"}, {"year_price", "yearly"},
      {"two_year_price", "two_yearly"},   {"three_year_price", "three_yearly"},
      {"onetime_price", "onetime"},       {"reset_price", "reset_traffic"}};
  auto key = kPricesKey.find(period);
  if (key == kPricesKey.end()) return std::nullopt;
  // Top-level cents win over the "prices" object. A null, negative or non-integer value falls
  // through to it, while 0 is a valid price and makes the period free.
  if (plan.contains(period) && plan[period].is_number_integer() && plan[period].get<std::int64_t>() >= 0) {
    return plan[period].get<std::int64_t>();
  }
  if (plan.contains("prices") && plan["prices"].contains(key->second)) {
    const auto& yuan = plan["prices"][key->second];
    // -1 stands for no readable price. Text that stod rejects and values of other types leave it
    // there, and the function then returns nullopt.
    double v = -1;
    if (yuan.is_number()) v = yuan.get<double>();
    if (yuan.is_string()) {
      try {
        v = std::stod(yuan.get<std::string>());
      } catch (...) {
      }
    }
    // Rounding is needed because 19.9 * 100 is slightly below 1990 in floating point; a plain cast
    // would give 1989 cents.
    if (v >= 0) return static_cast<std::int64_t>(std::llround(v * 100));
  }
  return std::nullopt;
}

// True only for an explicit off value: false, 0, "0" or "false". A missing or null flag counts as
// on, so a plan need not carry "show" or "sell" to be sold.
bool flag_off(const ordered_json& plan, const char* key) {
  if (!plan.contains(key)) return false;
  const auto& v = plan[key];
  return (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && (v.get<std::string>() == "0" || v.get<std::string>() == "false"));
}

// The coupon for this plan, or null with the service's refusal text in `refusal`.
const DevCoupon* usable_coupon(const ShopState& shop, const std::string& code, std::int64_t plan_id,
                               std::string& refusal) {
  // Codes are compared exactly, including case. The first coupon with the code decides the
  // outcome, because both refusals return at once instead of trying a later entry.
  for (const auto& c : shop.coupons) {
    if (c.code != code) continue;
    if (c.expired) {
      refusal = "优惠券已过期";
      return nullptr;
    }
    // An empty plan_ids means the coupon fits every plan.
    if (!c.plan_ids.empty() &&
        std::find(c.plan_ids.begin(), c.plan_ids.end(), plan_id) == c.plan_ids.end()) {
      refusal = "该订阅无法使用此优惠码";
      return nullptr;
    }
    return &c;
  }
  // Reached only when no coupon has this code. On success refusal is left as the caller passed it.
  refusal = "优惠券无效";
  return nullptr;
}

// Type 1 takes value as cents and other types take it as a percentage, capped at 100 and rounded
// down: 15 percent of 1990 is 298. The clamp keeps the order total from going below zero, so 5000
// cents off 1990 takes off just 1990.
std::int64_t coupon_off(const DevCoupon& c, std::int64_t price) {
  const std::int64_t off = c.type == 1 ? c.value : price * std::min<std::int64_t>(c.value, 100) / 100;
  return std::clamp<std::int64_t>(off, 0, price);
}

// The one form of an order used by the list, the detail and the test control. total_amount is
// already reduced by the discount but leaves out handling_amount, which the cashier page adds.
ordered_json order_json(const DevOrder& o) {
  ordered_json out;
  out["trade_no"] = o.trade_no;
  out["plan_id"] = o.plan_id;
  out["period"] = o.period;
  out["total_amount"] = o.total_amount;
  out["discount_amount"] = o.discount_amount;
  out["handling_amount"] = o.handling_amount;
  // Null until checkout records a payment method.
  out["payment_id"] = o.payment_id ? ordered_json(*o.payment_id) : ordered_json(nullptr);
  out["status"] = o.status;
  out["created_at"] = o.created_at;
  out["plan"] = {{"id", o.plan_id}, {"name", o.plan_name}};
  return out;
}

// Searches one account's orders only, so a trade number of another account is reported as missing.
// The [] lookup adds an empty list for an account without orders, which then shows up in GET
// /__dev/shop/orders as an empty array.
DevOrder* find_order(ShopState& shop, const std::string& account, const std::string& trade_no) {
  auto& list = shop.orders[account];
  for (auto& o : list) {
    if (o.trade_no == trade_no) return &o;
  }
  return nullptr;
}

// Searches all accounts, for the pay control and the cashier, which know a trade number but no
// session. Unlike find_order it adds no entries.
DevOrder* find_any_order(ShopState& shop, const std::string& trade_no) {
  for (auto& [account, list] : shop.orders) {
    for (auto& o : list) {
      if (o.trade_no == trade_no) return &o;
    }
  }
  return nullptr;
}

// The checkout answer of type -1, 0 or 1 in the shape the tests chose.
ordered_json checkout_answer(const ShopShapes& shapes, int type, const ordered_json& data) {
  // The shape changes how the answer is written, not the order: checkout has already stored its
  // changes when this runs. The result is the complete reply body, since in the plain form "type"
  // sits beside "data" at the top level.
  const std::string& shape = shapes.checkout;
  ordered_json inner;
  if (shape == "checkout_type") return {{"checkout_type", type}, {"data", data}};
  if (shape == "nested") return {{"data", {{"type", type}, {"payUrl", data}}}};
  // dump() turns the inner object into a JSON text, so the client has to parse "data" a second
  // time.
  if (shape == "json_text") return {{"data", ordered_json{{"type", type}, {"data", data}}.dump()}};
  // Shapes about links apply to type 1 alone. With other types they fall through to the plain
  // answer at the end, so QR and zero-total checkouts still work while such a shape is set.
  if (shape == "bare_url" && type == 1) return {{"data", data}};
  if (shape == "inner_data") return {{"data", {{"data", {{"type", type}, {"url", data}}}}}};
  if (shape == "unknown_type") return {{"type", 2}, {"data", data}};
  if (shape == "no_type") return {{"data", {{"link_text", "nothing here"}}}};
  if (shape == "ftp_link" && type == 1) return {{"type", 1}, {"data", "ftp://127.0.0.1/pay"}};
  if (shape == "upper_scheme" && type == 1 && data.is_string()) {
    std::string url = data.get<std::string>();
    url.replace(0, url.find(':'), url.starts_with("https") ? "HTTPS" : "HTTP");
    return {{"type", 1}, {"data", url}};
  }
  // The default for "", and also for any shape name not listed above.
  return {{"type", type}, {"data", data}};
}

// Writes the status as a number unless a shape says otherwise. "null" and "out_of_range" hide the
// real status, yet the check handler has by then moved the order on as usual.
ordered_json status_answer(const ShopShapes& shapes, int status) {
  if (shapes.status == "text") return {{"data", std::to_string(status)}};
  if (shapes.status == "object") return {{"data", {{"status", status}}}};
  if (shapes.status == "null") return {{"data", nullptr}};
  if (shapes.status == "out_of_range") return {{"data", 7}};
  return {{"data", status}};
}

// Uses the client's own Host header, port included, so the link leads back to this service. Trade
// numbers made by save are digits only and go into the query as they are.
std::string cashier_url(const DevRequest& req, const std::string& trade_no) {
  auto host = req.headers.find("host");
  const std::string origin = host == req.headers.end() ? "127.0.0.1" : host->second;
  return "http://" + origin + "/__dev/cashier?trade_no=" + trade_no;
}

// Works one character at a time, so the "&" of an inserted entity is not escaped again. Single
// quotes pass unchanged; attribute values filled with the result must therefore stand in double
// quotes.
std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Wraps a handler of a signed-in request: 401 without an accepted session.
DevHandler signed_in(std::shared_ptr<ShopState> shop,
                     std::function<DevReply(ShopState&, const std::string&, const DevRequest&)> f) {
  // The handler holds a share of the ShopState, which therefore lives as long as the route.
  // api_route runs it with mu held, and that lock covers both the account pointer and the shop's
  // data while f runs.
  return [shop = std::move(shop), f = std::move(f)](DevState& state, const DevRequest& req) {
    const std::string* account = area_account(state, req);
    if (account == nullptr) return unauthorized_reply();
    return f(*shop, *account, req);
  };
}

// The order's status ties these endpoints together. An order at 0 can be cancelled (2) or checked
// out; a zero total or a "poll" method moves it to 1, and the next status check to 3. Other
// methods leave it at 0 until the cashier or the pay control changes it.
void register_shop_api(httplib::Server& server, DevState& state, const std::shared_ptr<ShopState>& shop) {
  api_route(server, state, "GET", "/user/plan/fetch",
            signed_in(shop, [](ShopState& s, const std::string&, const DevRequest&) {
              // Sends an object holding just a count where the client expects the list.
              if (s.shapes.plan_list == "object") return ok_reply({{"plans", s.plans.size()}});
              ordered_json list = ordered_json::array();
              // Plans go out unfiltered, with hidden and sold-out ones carrying their flags; save
              // is where those are refused.
              for (const auto& p : s.plans) list.push_back(p);
              return ok_reply(std::move(list));
            }));

  api_route(server, state, "POST", "/user/coupon/check",
            signed_in(shop, [](ShopState& s, const std::string&, const DevRequest& req) {
              const json& body = req.json;
              // text_of also returns "" when the body is not an object, so past this line body can
              // be indexed by key.
              if (text_of(body, "code").empty()) return fail_reply(422, "优惠码不能为空");
              if (!body.contains("plan_id") || !body["plan_id"].is_number_integer()) {
                return fail_reply(422, "参数错误");
              }
              const std::int64_t plan_id = body["plan_id"].get<std::int64_t>();
              std::string refusal;
              const DevCoupon* coupon = usable_coupon(s, body["code"].get<std::string>(), plan_id, refusal);
              if (coupon == nullptr) return fail_reply(400, refusal);
              const DevCoupon& c = *coupon;
              ordered_json data;
              data["code"] = c.code;
              // Coupons answer in one of two ways: with the amount already worked out for this
              // plan and period, or with type and value, leaving the calculation to the client.
              if (c.answer_discount) {
                const ordered_json* plan = find_plan(s, plan_id);
                const auto price = plan == nullptr ? std::nullopt
                                                   : plan_price(*plan, text_of(body, "period"));
                // An unknown plan, or a period that is missing or has no price, gives a discount
                // of 0 rather than a refusal.
                data["discount_amount"] = price ? coupon_off(c, *price) : 0;
              } else {
                data["type"] = c.type;
                data["value"] = c.value;
              }
              data["limit_plan_ids"] = c.plan_ids;
              return ok_reply(std::move(data));
            }));

  api_route(server, state, "POST", "/user/order/save",
            signed_in(shop, [](ShopState& s, const std::string& account, const DevRequest& req) {
              const json& body = req.json;
              if (!body.is_object() || !body.contains("plan_id") || !body["plan_id"].is_number_integer() ||
                  !body.contains("period") || !body["period"].is_string()) {
                return fail_reply(422, "参数错误");
              }
              const std::int64_t plan_id = body["plan_id"].get<std::int64_t>();
              const std::string period = body["period"].get<std::string>();
              const ordered_json* plan = find_plan(s, plan_id);
              // A hidden plan gets the same refusal as one that does not exist, while a sold-out
              // one has its own text.
              if (plan == nullptr || flag_off(*plan, "show")) return fail_reply(400, "该订阅不存在");
              if (flag_off(*plan, "sell")) return fail_reply(400, "该订阅已售罄，请更换其它订阅");
              const auto price = plan_price(*plan, period);
              if (!price) return fail_reply(400, "该订阅周期无法进行购买，请选择其它周期");
              // Built as a local value and stored only at the end, so a refused coupon leaves no
              // order behind and uses up no trade number.
              DevOrder order;
              order.plan_id = plan_id;
              order.plan_name = text_of(*plan, "name");
              order.period = period;
              order.total_amount = *price;
              // An order without a coupon must omit the key: null is answered with 422, and an
              // empty text is looked up like any other code.
              if (body.contains("coupon_code")) {
                if (!body["coupon_code"].is_string()) return fail_reply(422, "参数错误");
                order.coupon_code = body["coupon_code"].get<std::string>();
                std::string refusal;
                const DevCoupon* coupon = usable_coupon(s, order.coupon_code, plan_id, refusal);
                if (coupon == nullptr) return fail_reply(400, refusal);
                // The discount is taken from the full price: 1990 with 15 percent off stores 298
                // here and leaves a total of 1692.
                order.discount_amount = coupon_off(*coupon, *price);
                order.total_amount -= order.discount_amount;
              }
              order.created_at = now_seconds();
              // One counter serves all accounts, which keeps new numbers distinct for
              // find_any_order. A counter at 5 gives "2026100005" and moves to 6.
              order.trade_no = "2026" + std::to_string(100000 + s.next_trade++);
              s.orders[account].push_back(order);
              return ok_reply(order.trade_no);
            }));

  api_route(server, state, "GET", "/user/order/fetch",
            signed_in(shop, [](ShopState& s, const std::string& account, const DevRequest&) {
              ordered_json list = ordered_json::array();
              const auto& orders = s.orders[account];
              // save appends, so walking backwards lists the newest order first.
              for (auto it = orders.rbegin(); it != orders.rend(); ++it) list.push_back(order_json(*it));
              // Just the wrapping differs: the list still holds all orders, and no page parameter
              // is read.
              if (s.shapes.order_list == "paged") {
                return ok_reply({{"data", std::move(list)}, {"total", orders.size()}});
              }
              return ok_reply(std::move(list));
            }));

  api_route(server, state, "GET", "/user/order/detail",
            signed_in(shop, [](ShopState& s, const std::string& account, const DevRequest& req) {
              const DevOrder* o = find_order(s, account, param(req, "trade_no"));
              if (o == nullptr) return fail_reply(400, "订单不存在");
              return ok_reply(order_json(*o));
            }));

  api_route(server, state, "POST", "/user/order/cancel",
            signed_in(shop, [](ShopState& s, const std::string& account, const DevRequest& req) {
              const json& body = req.json;
              if (!body.is_object() || !body.contains("trade_no") || !body["trade_no"].is_string()) {
                return fail_reply(422, "参数错误");
              }
              DevOrder* o = find_order(s, account, body["trade_no"].get<std::string>());
              if (o == nullptr) return fail_reply(400, "订单不存在");
              // Status 0 is the only one that can be cancelled. Setting 2 also closes the order to
              // checkout and to the cashier form, which both require 0.
              if (o->status != 0) return fail_reply(400, "只可以取消待支付订单");
              o->status = 2;
              return ok_reply(true);
            }));

  api_route(server, state, "GET", "/user/order/getPaymentMethod",
            signed_in(shop, [](ShopState& s, const std::string&, const DevRequest&) {
              ordered_json list = ordered_json::array();
              for (const auto& m : s.methods) {
                ordered_json item;
                item["id"] = m.id;
                item["name"] = m.name;
                // The same value decides how checkout answers for this method.
                item["payment"] = m.checkout;
                item["is_recommend"] = m.recommend ? 1 : 0;
                // A zero fee is sent as null. Otherwise the fixed fee is a number and the
                // percentage a text.
                item["handling_fee_fixed"] = m.fee_fixed == 0 ? ordered_json(nullptr) : ordered_json(m.fee_fixed);
                item["handling_fee_percent"] =
                    m.fee_percent == 0 ? ordered_json(nullptr) : ordered_json(std::to_string(m.fee_percent));
                list.push_back(std::move(item));
              }
              return ok_reply(std::move(list));
            }));

  api_route(server, state, "POST", "/user/order/checkout",
            signed_in(shop, [](ShopState& s, const std::string& account, const DevRequest& req) {
              const json& body = req.json;
              if (!body.is_object() || !body.contains("trade_no") || !body["trade_no"].is_string() ||
                  !body.contains("method") || !body["method"].is_number_integer()) {
                return fail_reply(422, "参数错误");
              }
              DevOrder* o = find_order(s, account, body["trade_no"].get<std::string>());
              if (o == nullptr) return fail_reply(400, "订单不存在或已支付");
              // An order past status 0 gets the same text as an unknown one, so the client cannot
              // tell the two apart.
              if (o->status != 0) return fail_reply(400, "订单不存在或已支付");
              const std::int64_t method_id = body["method"].get<std::int64_t>();
              const DevPaymentMethod* method = nullptr;
              for (const auto& m : s.methods) {
                if (m.id == method_id) method = &m;
              }
              if (method == nullptr) return fail_reply(400, "支付方式不可用");
              // Set before the branch below, so a zero-total order records its method as well.
              o->payment_id = method_id;
              // A zero total takes this path whatever the method, and no handling fee is set.
              // Status 1 becomes 3 through the next status check.
              if (o->total_amount == 0 || method->checkout == "poll") {
                o->status = 1;  // nothing (more) to pay: the service opens the plan
                DevReply r;
                r.body = checkout_answer(s.shapes, -1, true).dump();
                return r;
              }
              // Stored apart from total_amount, with the percentage taken from the discounted
              // total: 1692 with 50 fixed and 3 percent gives 100. It is assigned, not added, so a
              // second checkout with another method replaces the fee.
              o->handling_amount = method->fee_fixed + o->total_amount * method->fee_percent / 100;
              const std::string url = cashier_url(req, o->trade_no);
              DevReply r;
              // Methods other than "qr" and "poll" answer with type 1, a link to open. The order
              // stays at 0, so checkout can be repeated before payment.
              r.body = checkout_answer(s.shapes, method->checkout == "qr" ? 0 : 1, url).dump();
              return r;
            }));

  api_route(server, state, "GET", "/user/order/check",
            signed_in(shop, [](ShopState& s, const std::string& account, const DevRequest& req) {
              DevOrder* o = find_order(s, account, param(req, "trade_no"));
              if (o == nullptr) return fail_reply(400, "订单不存在");
              // The status is copied before it advances, so the client sees 1 exactly once and 3
              // from then on. Advancing first would hide the opening stage.
              const int shown = o->status;
              if (o->status == 1) o->status = 3;  // opened by the next look
              DevReply r;
              r.body = status_answer(s.shapes, shown).dump();
              return r;
            }));
}

// These are raw handlers, so each takes mu itself before touching the shop. They hold the DevState
// by reference, which must therefore outlive the server, and the ShopState by shared ownership.
void register_shop_controls(httplib::Server& server, DevState& state, const std::shared_ptr<ShopState>& shop) {
  server.Delete("/__dev/shop/session", [&state, shop](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(state.mu);
    // Both session stores are emptied; clearing one alone would leave the sign-ins held in the
    // other.
    shop->sessions.clear();
    state.areas.sessions.clear();  // every sign-in the shop accepts
    res.status = 204;
  });
  server.Get("/__dev/shop/orders", [&state, shop](const httplib::Request&, httplib::Response& res) {
    // Filled under the lock and serialised after it is released, so writing the text does not hold
    // up other requests.
    ordered_json all = ordered_json::object();
    {
      std::scoped_lock lock(state.mu);
      for (const auto& [account, list] : shop->orders) {
        all[account] = ordered_json::array();
        for (const auto& o : list) all[account].push_back(order_json(o));
      }
    }
    res.set_content(all.dump(), "application/json");
  });
  server.Post("/__dev/shop/orders/pay", [&state, shop](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed JSON becomes a discarded value, which is not an object
    // and so ends in the 400 below.
    json fields = json::parse(req.body, nullptr, false);
    if (!fields.is_object() || !fields.contains("trade_no") || !fields["trade_no"].is_string()) {
      res.status = 400;
      return res.set_content("needs {\"trade_no\"}", "text/plain");
    }
    std::scoped_lock lock(state.mu);
    DevOrder* o = find_any_order(*shop, fields["trade_no"].get<std::string>());
    if (o == nullptr) {
      res.status = 404;
      return res.set_content("no such order", "text/plain");
    }
    // Sets any integer whatever the present status, so a test can also reopen or cancel an order.
    // A status that is missing or not an integer means 3.
    o->status = fields.contains("status") && fields["status"].is_number_integer() ? fields["status"].get<int>() : 3;
    res.status = 204;
  });
  server.Post("/__dev/shop/shapes", [&state, shop](const httplib::Request& req, httplib::Response& res) {
    json fields = json::parse(req.body, nullptr, false);
    if (!fields.is_object()) {
      res.status = 400;
      return res.set_content("needs a JSON object", "text/plain");
    }
    std::scoped_lock lock(state.mu);
    ShopShapes& sh = shop->shapes;
    // The current value is the fallback, so a key that is missing or not a text keeps its shape,
    // while "" returns that answer to plain.
    sh.order_list = text_of(fields, "order_list", sh.order_list);
    sh.plan_list = text_of(fields, "plan_list", sh.plan_list);
    sh.checkout = text_of(fields, "checkout", sh.checkout);
    sh.status = text_of(fields, "status", sh.status);
    res.status = 204;
  });
  // Needs no session: the trade number alone selects the order, as a browser opening the link
  // carries no sign-in.
  server.Get("/__dev/cashier", [&state, shop](const httplib::Request& req, httplib::Response& res) {
    const std::string trade_no = req.get_param_value("trade_no");
    std::string page;
    {
      std::scoped_lock lock(state.mu);
      const DevOrder* o = find_any_order(*shop, trade_no);
      if (o == nullptr) {
        res.status = 404;
        return res.set_content("<!doctype html><p>订单不存在</p>", "text/html; charset=utf-8");
      }
      // The amount due includes the handling fee, which total_amount leaves out.
      const std::int64_t due = o->total_amount + o->handling_amount;
      // Shows cents as yuan with two decimals: 1792 becomes 17.92, and 1805 needs the added zero
      // to read 18.05 instead of 18.5.
      page = "<!doctype html><meta charset=\"utf-8\"><title>收银台</title><p>订单 " +
             html_escape(o->trade_no) + "，应付 " + std::to_string(due / 100) + "." +
             (due % 100 < 10 ? "0" : "") + std::to_string(due % 100) +
             " 元</p><form method=\"post\" action=\"/__dev/cashier/pay\"><input type=\"hidden\" "
             "name=\"trade_no\" value=\"" + html_escape(o->trade_no) +
             "\"><button type=\"submit\">确认支付</button></form>";
    }
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Post("/__dev/cashier/pay", [&state, shop](const httplib::Request& req, httplib::Response& res) {
    const std::string trade_no = req.get_param_value("trade_no");
    std::scoped_lock lock(state.mu);
    DevOrder* o = find_any_order(*shop, trade_no);
    // Only status 0 can be paid, so sending the form twice gets 400 the second time and a
    // cancelled order stays cancelled.
    if (o == nullptr || o->status != 0) {
      res.status = 400;
      return res.set_content("<!doctype html><p>订单无法支付</p>", "text/html; charset=utf-8");
    }
    // Payment goes straight to 3, without the opening stage of polled orders.
    o->status = 3;
    res.set_content("<!doctype html><meta charset=\"utf-8\"><p>支付成功</p>", "text/html; charset=utf-8");
  });
}

}  // namespace

// Creates the single ShopState and hands shares of it to the shop API, the ticket actions and the
// controls. They must all receive this same instance, or a control would change data the API never
// reads.
void register_shop_routes(httplib::Server& server, DevState& state) {
  std::shared_ptr<ShopState> shop = make_shop_state();
  {
    // The other account areas read the shop's tickets and accept its sessions.
    std::scoped_lock lock(state.mu);
    // Published before the shop's routes are added, and under mu like every other change to areas.
    state.areas.shop = shop;
  }
  register_shop_api(server, state, shop);
  register_ticket_action_routes(server, state, shop);
  register_shop_controls(server, state, shop);
}

}  // namespace vorla::dev
