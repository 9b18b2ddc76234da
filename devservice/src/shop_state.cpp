/*
 * Builds the starting data of the shop area and looks up which account a request belongs to. Each
 * call for a state makes a fresh one with plans, coupons and payment methods but no sessions,
 * orders or tickets, so changes to one state never show in another. The lookup finds nothing until
 * a session has been stored, and the 401 reply is the answer for that case.
 */
#include "shop_state.hpp"

namespace vorla::dev {
namespace {

using nlohmann::ordered_json;

// Plans in the shapes services send: cents at the top level, a "prices" object in yuan, HTML or
// JSON-text features, limit fields, and plans that are hidden, not sold or without any price.
std::vector<ordered_json> seeded_plans() {
  // Plan 2 gives 39.9 as a number and "399.00" as text, and plan 5 has a text id and no "show" or
  // "sell", so readers must cope with both types and with absent fields.
  return {
      ordered_json::parse(R"({"id": 1, "name": "基础版", "show": true, "sell": true,
        "transfer_enable": 100, "month_price": 1990, "quarter_price": 5490, "year_price": 19900,
        "onetime_price": null, "reset_price": 500,
        "content": "<ul><li>全部节点</li><li>不限设备</li></ul>", "capacity_limit": 50,
        "reset_traffic_method": 0})"),
      ordered_json::parse(R"({"id": 2, "name": "专业版", "show": 1, "sell": "1",
        "transfer_enable": 1610612736, "month_price": null,
        "prices": {"monthly": 39.9, "yearly": "399.00"},
        "content": "[{\"feature\": \"专线节点\", \"support\": true}, {\"feature\": \"流媒体解锁\", \"support\": false}]",
        "tags": ["热门"]})"),
      ordered_json::parse(R"({"id": 3, "name": "内部测试", "show": 0, "sell": 1, "month_price": 100})"),
      ordered_json::parse(R"({"id": 4, "name": "已下架", "show": true, "sell": false, "month_price": 990})"),
      ordered_json::parse(R"({"id": "5", "name": "  流量包  ", "transfer_enable": 1073741824,
        "onetime_price": 0, "reset_price": -1, "speed_limit": 0, "device_limit": 3,
        "reset_traffic_method": null})"),
      ordered_json::parse(R"({"id": 6, "name": "无价格", "month_price": -1})"),
  };
}

}  // namespace

std::shared_ptr<ShopState> make_shop_state() {
  auto shop = std::make_shared<ShopState>();
  shop->plans = seeded_plans();
  // Filled by position, so the order must match DevCoupon's fields: PRO50 is type 2 with value 50,
  // 50 percent off, for plan 2 only.
  shop->coupons = {
      {"SAVE15", 2, 15, {}, false, false},
      {"MINUS300", 1, 300, {}, false, false},
      {"PRO50", 2, 50, {2}, false, false},
      {"EXPIRED", 1, 100, {}, true, false},
      {"FLAT1500", 1, 1500, {}, false, true},
  };
  // Also by position; the last two numbers are the fixed fee in cents and the percentage, and USDT
  // carries both.
  shop->methods = {
      {1, "支付宝扫码", "qr", true, 0, 3},
      {2, "在线收银台", "cashier", false, 50, 0},
      {3, "USDT", "cashier", false, 50, 3},
      {4, "余额支付", "poll", false, 0, 0},
  };
  return shop;
}

// Matches the whole header value exactly. The pointer leads into the sessions map and holds only
// while that entry stays there.
const std::string* shop_account(const ShopState& shop, const DevRequest& req) {
  auto it = shop.sessions.find(req.authorization);
  return it == shop.sessions.end() ? nullptr : &it->second;
}

DevReply unauthorized_reply() { return fail_reply(401, "未登录或登陆已过期"); }

}  // namespace vorla::dev
