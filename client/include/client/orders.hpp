// Pure readers of the order, payment-method, coupon, checkout and order-status answers, and the
// request bodies and queries the shop's commands send (src/pages/shop_commands.cpp). No I/O and no
// state; any thread. Failures are ClientErrors: a missing part is an Api error built with
// make_api_error(status, text) (the frame passes it through rewrite_error_hint), an unusable
// value one of the unexpected-shape kinds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/errors.hpp"

namespace vorla::shop {

// "待支付", "开通中", "已取消", "已完成", "已折抵", else "未知状态 {}".
[[nodiscard]] std::string order_status_label(std::int32_t status);
// "周期未知" for an empty period, the label of one of the eight price keys, else the period itself.
[[nodiscard]] std::string period_label(std::string_view period);
// "trade_no=" and the percent-encoded bytes of the (already trimmed) trade number.
[[nodiscard]] std::string encode_trade_no_query(std::string_view trade_no);
// The creation text of "created_at" (null pointer: missing): "YYYY-MM-DD HH:MM UTC", or a ready text.
[[nodiscard]] std::string order_created_text(const nlohmann::json* created_at);

// One service order as an OrderItem {"tradeNo","status","statusLabel","planName","planId","period",
// "periodLabel","amount","created"}, or none.
[[nodiscard]] std::optional<nlohmann::ordered_json> map_order(const nlohmann::json& order);
// The mapped orders of a plain or paged list; "响应没有订单列表" without one.
[[nodiscard]] ClientResult<nlohmann::ordered_json> read_orders(std::uint16_t status,
                                                               const nlohmann::json& answer);
// The OrderItem of the answer's "data"; "响应没有订单详情" when it maps to nothing.
[[nodiscard]] ClientResult<nlohmann::ordered_json> read_order_detail(std::uint16_t status,
                                                                     const nlohmann::json& answer);

// The trimmed trade number, or UndecodableContent when it is empty (checked before any request).
[[nodiscard]] ClientResult<std::string> check_trade_no(std::string_view trade_no);
// {"trade_no": trimmed} of cancel_order and {"method", "trade_no"} of checkout_order.
[[nodiscard]] nlohmann::json cancel_order_body(std::string_view trimmed_trade_no);
[[nodiscard]] nlohmann::json checkout_body(std::int64_t method, std::string_view trimmed_trade_no);
// The trimmed period when it is one of the eight price keys exactly, else UndecodableContent.
[[nodiscard]] ClientResult<std::string> check_place_period(std::string_view period);
// The sorted body of place_order; "coupon_code" only for a non-blank coupon, sent trimmed.
[[nodiscard]] nlohmann::json place_order_body(std::int64_t plan_id, std::string_view trimmed_period,
                                              const std::optional<std::string>& coupon_code);
// The trade number of the order answer; "响应没有 trade_no" without a usable one.
[[nodiscard]] ClientResult<std::string> read_trade_no(std::uint16_t status, const nlohmann::json& answer);

// "手续费 {}% + {}", "手续费 {}", "手续费 {}%" or "" of the fixed fee (cents) and percent.
[[nodiscard]] std::string fee_detail(std::int64_t fixed_cents, std::int64_t percent);
// PaymentMethodItem list {"id","name","recommend","detail"}; "响应没有支付方式" without a "data" list.
[[nodiscard]] ClientResult<nlohmann::ordered_json> read_payment_methods(std::uint16_t status,
                                                                        const nlohmann::json& answer);
// {"tradeNo": .., "methods": [..]}; ("", []) is the failure form.
[[nodiscard]] nlohmann::ordered_json payment_methods_payload(std::string trade_no,
                                                             nlohmann::ordered_json methods);

// UndecodableContent for a negative list price or a blank code or period.
[[nodiscard]] ClientStatus check_coupon_input(std::string_view code, std::string_view period,
                                              std::int64_t list_cents);
[[nodiscard]] nlohmann::json coupon_body(std::string_view code, std::string_view period,
                                         std::int64_t plan_id);
struct CouponAmounts {
  std::int64_t off_cents = 0;
  std::int64_t payable_cents = 0;
};
// offCents within 0..listCents and the rest to pay; "优惠码没有可用的抵扣" when nothing applies.
// list_cents must be 0 or more (check_coupon_input).
[[nodiscard]] ClientResult<CouponAmounts> read_coupon(std::uint16_t status, const nlohmann::json& answer,
                                                      std::int64_t list_cents);
// {"offCents","payableCents"}; the failure form is (0, listCents).
[[nodiscard]] nlohmann::ordered_json coupon_payload(CouponAmounts amounts);

// The checkout readings, in the names the command uses.
[[nodiscard]] bool is_http_url(std::string_view text);
[[nodiscard]] std::optional<std::string> pay_url_of(const nlohmann::json& value);
[[nodiscard]] std::optional<std::string> find_http_text(const nlohmann::json& value);
[[nodiscard]] std::optional<std::int64_t> checkout_type_of(const nlohmann::json& value);
[[nodiscard]] std::string checkout_data_text(const nlohmann::json& value);
struct CheckoutReading {
  std::int64_t type = 0;
  std::string data;
};
[[nodiscard]] std::optional<CheckoutReading> parse_checkout_reply(const nlohmann::json& answer);

// What the command answers: kind "poll", "qr" or "browser" and the data text; for "browser" the
// command opens `data` first.
struct CheckoutPlan {
  std::string kind;
  std::string data;
};
// "响应没有 checkout type", UnexpectedFormat for a type other than -1, 0, 1, and
// "支付跳转不是 http(s) 链接" for a browser type without an http(s) address.
[[nodiscard]] ClientResult<CheckoutPlan> read_checkout(std::uint16_t status, const nlohmann::json& answer);
// The trimmed URL when it begins with lower-case "https://" or "http://", else the error text
// "支付链接不是 http(s)，未打开。" (nothing may be opened then).
[[nodiscard]] Result<std::string, std::string> payment_link_to_open(std::string_view url);
// {"kind","data"}; ("", "") is the failure form, ("browser", url) when only the opener failed.
[[nodiscard]] nlohmann::ordered_json checkout_payload(std::string kind, std::string data);

struct OrderStatus {
  std::int32_t status = 0;
  std::string action;  // "pending", "processing", "cancelled" or "refresh"
};
// "响应没有订单 status" without a readable status; UnexpectedShape outside 0..4.
[[nodiscard]] ClientResult<OrderStatus> read_order_status(std::uint16_t status, const nlohmann::json& answer);
// {"status","action"}; (-1, "") is the failure form.
[[nodiscard]] nlohmann::ordered_json order_status_payload(std::int32_t status, std::string action);

}  // namespace vorla::shop
