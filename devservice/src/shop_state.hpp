// State of the dev service's shop and ticket areas: the sessions these areas accept, the plan
// catalogue, coupons, payment methods, each account's orders and tickets, and the answer shapes
// tests pick. One ShopState lives as long as the server (shared by the route handlers). Guarded
// by DevState::mu: api_route handlers already hold it, the raw "/__dev/shop/..." handlers take it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api_route.hpp"

namespace httplib {
class Server;
}

namespace vorla::dev {

struct DevOrder {
  std::string trade_no;
  std::int64_t plan_id = 0;
  std::string plan_name;
  std::string period;
  std::int64_t total_amount = 0;   // cents, after the coupon
  std::int64_t discount_amount = 0;
  std::int64_t handling_amount = 0;  // fee of the chosen payment method
  std::optional<std::int64_t> payment_id;
  std::string coupon_code;
  int status = 0;                  // 0 unpaid, 1 opening, 2 cancelled, 3 done, 4 credited
  std::int64_t created_at = 0;     // Unix seconds
};

struct DevTicket {
  std::int64_t id = 0;
  std::string subject;
  std::int64_t level = 0;
  int status = 0;  // 0 open, 1 closed
  std::vector<std::string> messages;
};

struct DevCoupon {
  std::string code;
  int type = 1;             // 1 amount (cents), 2 percent
  std::int64_t value = 0;
  std::vector<std::int64_t> plan_ids;  // empty: every plan
  bool expired = false;
  bool answer_discount = false;        // answer "discount_amount" instead of type and value
};

struct DevPaymentMethod {
  std::int64_t id = 0;
  std::string name;
  std::string checkout;      // "qr", "cashier" or "poll": what its checkout answers
  bool recommend = false;
  std::int64_t fee_fixed = 0;    // cents
  std::int64_t fee_percent = 0;  // whole percent
};

// The answer shapes tests choose (POST /__dev/shop/shapes); "" is the plain default.
struct ShopShapes {
  std::string order_list;  // "" plain {"data": [..]}, "paged" {"data": {"data": [..]}}
  std::string plan_list;   // "" plain, "object" (no list: an unusable answer)
  std::string checkout;    // "", "checkout_type", "nested", "json_text", "bare_url", "inner_data",
                           // and the unusable "unknown_type", "no_type", "ftp_link", "upper_scheme"
  std::string status;      // "" number, "text", "object", and the unusable "null", "out_of_range"
};

struct ShopState {
  // Accepted "Authorization" values and the account each belongs to (filled by POST
  // /__dev/session, area_auth.cpp).
  std::map<std::string, std::string> sessions;
  std::vector<nlohmann::ordered_json> plans;  // as the service sends them, hidden ones included
  std::vector<DevCoupon> coupons;
  std::vector<DevPaymentMethod> methods;
  std::map<std::string, std::vector<DevOrder>> orders;    // by account
  std::map<std::string, std::vector<DevTicket>> tickets;  // by account
  ShopShapes shapes;
  std::int64_t next_trade = 1;
  std::int64_t next_ticket = 1;
};

// The seeded catalogue, coupons and payment methods.
[[nodiscard]] std::shared_ptr<ShopState> make_shop_state();

// The account of an accepted "Authorization" value, or none (the route answers 401).
[[nodiscard]] const std::string* shop_account(const ShopState& shop, const DevRequest& req);
// The 401 answer of a request without an accepted session.
[[nodiscard]] DevReply unauthorized_reply();

// Ticket actions ("/user/ticket/save", "reply", "close"), registered by register_shop_routes.
void register_ticket_action_routes(httplib::Server& server, DevState& state,
                                   std::shared_ptr<ShopState> shop);

}  // namespace vorla::dev
