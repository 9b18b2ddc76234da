/*
 * Builds the bodies for order, coupon and payment requests, reads the answers to them and shapes
 * the results as JSON for display. The check functions trim and test user input before a request
 * is built, so the body functions for orders can rely on trimmed values. The read functions take
 * the answer's status along for their error and return either a complete value or that error. List
 * readers skip elements they can't use, while single-value readers fail. Checkout has the longest
 * path: parse_checkout_reply finds the type and data in several layouts, read_checkout turns them
 * into a plan, and payment_link_to_open makes a last check before a link is opened.
 */
#include "client/orders.hpp"

#include <algorithm>
#include <limits>

#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "client/answer_checks.hpp"
#include "client/api_base.hpp"
#include "client/shop.hpp"

namespace vorla::shop {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The error for an answer that arrived but lacks the needed part; it carries the answer's status
// and a text for the user.
ClientError missing(std::uint16_t status, std::string_view text) {
  return make_api_error(status, text, false, false);
}

}  // namespace

// An unknown number is shown in the label, so a new state stays recognisable and does not become
// an error.
std::string order_status_label(std::int32_t status) {
  switch (status) {
    case 0: return "待支付";
    case 1: return "开通中";
    case 2: return "已取消";
    case 3: return "已完成";
    case 4: return "已折抵";
    default: return "未知状态 " + std::to_string(status);
  }
}

std::string period_label(std::string_view period) {
  if (period.empty()) return "周期未知";
  for (const PriceKey& row : kPriceKeys) {
    if (row.key == period) return std::string(row.label);
  }
  // A key that is not in the table is shown as it is.
  return std::string(period);
}

// Encoding keeps characters such as '&' in the number from starting another query parameter.
std::string encode_trade_no_query(std::string_view trade_no) {
  return "trade_no=" + percent_encode(trade_no);
}

std::string order_created_text(const json* created_at) {
  if (created_at == nullptr) return "时间未知";
  // A text is taken as already readable and only trimmed, even if it consists of digits.
  if (created_at->is_string()) return json_trimmed_text(created_at).value_or("时间未知");
  // Only JSON integers count as times: a fraction, a negative value or a text of digits does not.
  auto seconds = created_at->is_number_integer() ? value_as_i64(*created_at) : std::nullopt;
  if (!seconds || *seconds < 0) return "时间未知";
  // Milliseconds become seconds before formatting, by the same threshold as for notices.
  if (*seconds > kMillisThreshold) *seconds /= 1000;
  return format_unix_time(*seconds).value_or("时间未知");
}

// Only the trade number and the status are required; without either the order is dropped. Every
// other field has a fallback, so an order with an unknown plan or amount still appears in the
// list.
std::optional<ordered_json> map_order(const json& order) {
  if (!order.is_object()) return std::nullopt;
  const json* trade_no = json_member(order, "trade_no");
  const auto trade = trade_no == nullptr ? std::nullopt : value_text(*trade_no);
  if (!trade) return std::nullopt;
  const auto status = lenient_int(json_member(order, "status"));
  // Tested in 64 bits before the cast below, which would otherwise turn a too large number into a
  // different status.
  if (!status || *status < std::numeric_limits<std::int32_t>::min() ||
      *status > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  const json* plan = json_member(order, "plan");
  std::string plan_name = "套餐未知";
  // The nested plan's name comes first, then the flat "plan_name", then the placeholder.
  if (auto name = plan != nullptr && plan->is_object() ? json_trimmed_text(json_member(*plan, "name"))
                                                       : std::nullopt) {
    plan_name = *name;
  } else if (auto alt = json_trimmed_text(json_member(order, "plan_name"))) {
    plan_name = *alt;
  }
  // Stays empty when "period" is missing or not a text, and period_label then shows it as unknown.
  std::string period;
  if (const json* p = json_member(order, "period"); p != nullptr && p->is_string()) {
    period = std::string(trim_white_space(p->get_ref<const std::string&>()));
  }
  auto plan_id = lenient_int(json_member(order, "plan_id"));
  // The order's own "plan_id" has priority over the id in the nested plan; with neither, planId is
  // 0.
  if (!plan_id && plan != nullptr && plan->is_object()) plan_id = lenient_int(json_member(*plan, "id"));
  const auto total = lenient_int(json_member(order, "total_amount"));

  const auto status32 = static_cast<std::int32_t>(*status);
  ordered_json item;
  item["tradeNo"] = *trade;
  item["status"] = status32;
  item["statusLabel"] = order_status_label(status32);
  item["planName"] = plan_name;
  item["planId"] = plan_id.value_or(0);
  item["period"] = period;
  item["periodLabel"] = period_label(period);
  // A missing amount gets its own text, so it can't be mistaken for a price of zero.
  item["amount"] = total ? money_text(*total) : "金额未知";
  item["created"] = order_created_text(json_member(order, "created_at"));
  return item;
}

// An empty list, or one in which no element is usable, is a success with an empty array. Only an
// answer without a list is an error.
ClientResult<ordered_json> read_orders(std::uint16_t status, const json& answer) {
  const json* list = plain_or_paged_list(answer);
  if (list == nullptr) return fail(missing(status, "响应没有订单列表"));
  ordered_json orders = ordered_json::array();
  for (const json& element : *list) {
    if (auto item = map_order(element)) orders.push_back(std::move(*item));
  }
  return orders;
}

// Unlike the list reader this one has a single order, so an unusable one is an error.
ClientResult<ordered_json> read_order_detail(std::uint16_t status, const json& answer) {
  const json* data = json_member(answer, "data");
  auto item = data == nullptr ? std::nullopt : map_order(*data);
  if (!item) return fail(missing(status, "响应没有订单详情"));
  return std::move(*item);
}

// Returns the trimmed number, which is the form cancel_order_body and checkout_body expect.
ClientResult<std::string> check_trade_no(std::string_view trade_no) {
  const std::string_view t = trim_white_space(trade_no);
  if (t.empty()) return fail(ClientError(ClientErrorKind::UndecodableContent));
  return std::string(t);
}

json cancel_order_body(std::string_view trimmed_trade_no) {
  json body = json::object();
  body["trade_no"] = std::string(trimmed_trade_no);
  return body;
}

// Extends the cancel body, so both requests name the order by the same member.
json checkout_body(std::int64_t method, std::string_view trimmed_trade_no) {
  json body = cancel_order_body(trimmed_trade_no);
  body["method"] = method;
  return body;
}

// Accepts known price keys only, although period_label is willing to show unknown ones.
ClientResult<std::string> check_place_period(std::string_view period) {
  const std::string_view t = trim_white_space(period);
  if (!is_price_key(t)) return fail(ClientError(ClientErrorKind::UndecodableContent));
  return std::string(t);
}

json place_order_body(std::int64_t plan_id, std::string_view trimmed_period,
                      const std::optional<std::string>& coupon_code) {
  json body = json::object();
  body["plan_id"] = plan_id;
  body["period"] = std::string(trimmed_period);
  if (coupon_code) {
    const std::string_view coupon = trim_white_space(*coupon_code);
    // A blank coupon is left out altogether, just like no coupon.
    if (!coupon.empty()) body["coupon_code"] = std::string(coupon);
  }
  return body;
}

// Accepts "data" as an object with "trade_no", as the number itself in a text, or as a JSON
// number. Other types and an empty result give the error.
ClientResult<std::string> read_trade_no(std::uint16_t status, const json& answer) {
  const json* data = json_member(answer, "data");
  std::optional<std::string> trade;
  if (data != nullptr && data->is_object()) {
    if (const json* t = json_member(*data, "trade_no")) trade = value_text(*t);
  } else if (data != nullptr && data->is_string()) {
    trade = std::string(trim_white_space(data->get_ref<const std::string&>()));
  } else if (data != nullptr && data->is_number()) {
    // The JSON form of a number is its text, so 123 becomes "123".
    trade = data->dump();
  }
  if (!trade || trade->empty()) return fail(missing(status, "响应没有 trade_no"));
  return std::move(*trade);
}

// No fee gives an empty text. With 3 percent and a fixed part, the percentage stands first and the
// amount after the plus sign.
std::string fee_detail(std::int64_t fixed_cents, std::int64_t percent) {
  if (fixed_cents == 0 && percent == 0) return "";
  if (fixed_cents > 0 && percent > 0) {
    return "手续费 " + std::to_string(percent) + "% + " + money_text(fixed_cents);
  }
  // Past the case with both parts, a percentage that is not positive leaves the fixed amount to
  // show.
  if (percent <= 0) return "手续费 " + money_text(fixed_cents);
  return "手续费 " + std::to_string(percent) + "%";
}

// A method needs an id and a name to be listed, as one can't be submitted without the first or
// shown without the second. Missing fees count as 0.
ClientResult<ordered_json> read_payment_methods(std::uint16_t status, const json& answer) {
  const json* data = json_member(answer, "data");
  if (data == nullptr || !data->is_array()) return fail(missing(status, "响应没有支付方式"));
  ordered_json methods = ordered_json::array();
  for (const json& element : *data) {
    if (!element.is_object()) continue;
    const auto id = lenient_int(json_member(element, "id"));
    if (!id) continue;
    const auto name = json_trimmed_text(json_member(element, "name"));
    if (!name) continue;
    Flag recommend = plan_flag(json_member(element, "is_recommend"));
    // The second key is read only when the first gives no clear answer, so a plain no in
    // "is_recommend" stands.
    if (recommend == Flag::Unknown) recommend = plan_flag(json_member(element, "recommend"));
    const std::int64_t fixed = lenient_int(json_member(element, "handling_fee_fixed")).value_or(0);
    const std::int64_t percent = lenient_int(json_member(element, "handling_fee_percent")).value_or(0);
    ordered_json item;
    item["id"] = *id;
    item["name"] = *name;
    // A flag that is still unknown counts as not recommended.
    item["recommend"] = recommend == Flag::Yes;
    item["detail"] = fee_detail(fixed, percent);
    methods.push_back(std::move(item));
  }
  return methods;
}

ordered_json payment_methods_payload(std::string trade_no, ordered_json methods) {
  ordered_json out;
  out["tradeNo"] = std::move(trade_no);
  // Guarantees that "methods" is an array, even if the caller passes something else.
  out["methods"] = methods.is_array() ? std::move(methods) : ordered_json::array();
  return out;
}

// Tests the same trimmed forms that coupon_body sends. A list price of 0 is accepted.
ClientStatus check_coupon_input(std::string_view code, std::string_view period, std::int64_t list_cents) {
  if (list_cents < 0 || trim_white_space(code).empty() || trim_white_space(period).empty()) {
    return fail(ClientError(ClientErrorKind::UndecodableContent));
  }
  return {};
}

json coupon_body(std::string_view code, std::string_view period, std::int64_t plan_id) {
  json body = json::object();
  body["code"] = std::string(trim_white_space(code));
  body["period"] = std::string(trim_white_space(period));
  body["plan_id"] = plan_id;
  return body;
}

// Gives the discount and the remaining price in cents, with 0 <= off <= list_cents and both adding
// up to list_cents. The refusal of a negative price also protects std::clamp, which needs its
// lower bound not above the upper.
ClientResult<CouponAmounts> read_coupon(std::uint16_t status, const json& answer, std::int64_t list_cents) {
  // A negative list price would make payable exceed it; the command refuses it before sending.
  if (list_cents < 0) return fail(ClientError(ClientErrorKind::UndecodableContent));
  const json* data = json_member(answer, "data");
  // Without "data" the answer itself is read as the coupon.
  const json& coupon = data != nullptr ? *data : answer;
  if (!coupon.is_object() || coupon.empty()) return fail(missing(status, "优惠码没有可用的抵扣"));
  std::int64_t off = 0;
  // A ready discount amount has priority over type and value, even when it is 0.
  if (const auto discount = lenient_int(json_member(coupon, "discount_amount"))) {
    off = std::clamp<std::int64_t>(*discount, 0, list_cents);
  } else {
    const std::int64_t type = lenient_int(json_member(coupon, "type")).value_or(0);
    // A negative value would raise the price, so it counts as 0.
    const std::int64_t value = std::max<std::int64_t>(lenient_int(json_member(coupon, "value")).value_or(0), 0);
    if (type == 1) {
      // A fixed amount, limited by the price: 500 off a price of 300 gives off 300 and payable 0.
      off = std::min(value, list_cents);
    } else if (type == 2) {
      // Capped at 100 percent. The division rounds down: 15 percent of 1999 is 29985 / 100 = 299,
      // which leaves 1700 to pay.
      const std::int64_t percent = std::min<std::int64_t>(value, 100);
      // Exact in 128 bits: a product saturated at 2^63 - 1 would shrink the discount of huge prices.
      const __int128 product = static_cast<__int128>(list_cents) * percent / 100;
      off = static_cast<std::int64_t>(std::min<__int128>(product, list_cents));
    } else {
      return fail(missing(status, "优惠码没有可用的抵扣"));
    }
  }
  return CouponAmounts{off, list_cents - off};
}

ordered_json coupon_payload(CouponAmounts amounts) {
  ordered_json out;
  out["offCents"] = amounts.off_cents;
  out["payableCents"] = amounts.payable_cents;
  return out;
}

// Looks at the scheme only, in any case and after trimming; it says nothing about the rest of the
// address.
bool is_http_url(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  return has_prefix_ascii_nocase(t, "http://") || has_prefix_ascii_nocase(t, "https://");
}

std::optional<std::string> pay_url_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  // The order of the keys is their priority, and the first one with a usable text wins.
  for (const std::string_view key : {"url", "pay_url", "payUrl", "link"}) {
    if (auto url = json_trimmed_text(json_member(value, key))) return url;
  }
  return std::nullopt;
}

// Goes depth first through nested arrays and objects and returns the first text that is itself a
// link. A link in the middle of a longer text is not found.
std::optional<std::string> find_http_text(const json& value) {
  if (value.is_string()) {
    const std::string_view t = trim_white_space(value.get_ref<const std::string&>());
    if (is_http_url(t)) return std::string(t);
    return std::nullopt;
  }
  if (value.is_array() || value.is_object()) {
    // nlohmann::json keeps object members in ascending key order, which is the order asked for.
    for (const json& element : value) {
      if (auto found = find_http_text(element)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::int64_t> checkout_type_of(const json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  // "type" is preferred; "checkout_type" is read only if the first gives no integer.
  if (const auto type = lenient_int(json_member(value, "type"))) return type;
  return lenient_int(json_member(value, "checkout_type"));
}

std::string checkout_data_text(const json& value) {
  const json* data = json_member(value, "data");
  if (data != nullptr) {
    // A boolean carries no payment data. Returning an empty text lets read_checkout search the
    // whole answer for a link.
    if (data->is_boolean()) return "";
    if (data->is_number()) return data->dump();
    if (data->is_string()) return std::string(trim_white_space(data->get_ref<const std::string&>()));
    if (data->is_object()) return pay_url_of(*data).value_or("");
  }
  // Reached when "data" is absent, null or an array; the link may then stand beside it in the same
  // object.
  return pay_url_of(value).value_or("");
}

// Tries the layouts from the outside in: the type in the answer itself, in "data", in JSON text
// inside "data", or one object deeper. The first layout with a type wins, and the data is taken
// from the same level as that type.
std::optional<CheckoutReading> parse_checkout_reply(const json& answer) {
  if (const auto type = checkout_type_of(answer)) return CheckoutReading{*type, checkout_data_text(answer)};
  const json* d = json_member(answer, "data");
  if (d == nullptr) return std::nullopt;
  if (const auto type = checkout_type_of(*d)) return CheckoutReading{*type, checkout_data_text(*d)};
  if (d->is_string()) {
    const std::string& text = d->get_ref<const std::string&>();
    if (const auto parsed = parse_answer_json(text)) {
      // The parsed text is read by the same rules, one layer further in. If it holds no checkout
      // type, the text may still be a bare link.
      if (auto reading = parse_checkout_reply(*parsed)) return reading;
    }
    // A link without a type is read as type 1, which read_checkout turns into a browser redirect.
    if (is_http_url(text)) return CheckoutReading{1, std::string(trim_white_space(text))};
    return std::nullopt;
  }
  if (d->is_object()) {
    const json* inner = json_member(*d, "data");
    if (inner != nullptr && inner->is_object()) {
      if (const auto type = checkout_type_of(*inner)) {
        return CheckoutReading{*type, checkout_data_text(*inner)};
      }
    }
  }
  return std::nullopt;
}

// Type -1 means polling, 0 a QR code and 1 a redirect. Only the redirect requires a link; the
// other two plans may carry any text or none.
ClientResult<CheckoutPlan> read_checkout(std::uint16_t status, const json& answer) {
  auto reading = parse_checkout_reply(answer);
  if (!reading) return fail(missing(status, "响应没有 checkout type"));
  // Keeps the default branch below for type 1 alone.
  if (reading->type < -1 || reading->type > 1) return fail(ClientError(ClientErrorKind::UnexpectedFormat));
  // Must come before the switch, since a redirect whose link stands elsewhere in the answer would
  // fail the link test there.
  if (reading->data.empty()) reading->data = find_http_text(answer).value_or("");
  switch (reading->type) {
    case -1:
      return CheckoutPlan{"poll", std::move(reading->data)};
    case 0:
      return CheckoutPlan{"qr", std::move(reading->data)};
    default:
      if (!is_http_url(reading->data)) return fail(missing(status, "支付跳转不是 http(s) 链接"));
      return CheckoutPlan{"browser", std::move(reading->data)};
  }
}

// Expects the text from a checkout plan and returns it trimmed, or a message for the user. An
// upper-case scheme can pass read_checkout and still be refused here.
Result<std::string, std::string> payment_link_to_open(std::string_view url) {
  const std::string_view t = trim_white_space(url);
  // Only the lower-case schemes are handed to the browser; the answer check above is looser.
  if (t.rfind("https://", 0) != 0 && t.rfind("http://", 0) != 0) {
    return fail(std::string("支付链接不是 http(s)，未打开。"));
  }
  return std::string(t);
}

ordered_json checkout_payload(std::string kind, std::string data) {
  ordered_json out;
  out["kind"] = std::move(kind);
  out["data"] = std::move(data);
  return out;
}

// Reads the status from "data" itself or from its "status" member and pairs it with the action to
// take. A boolean, an array or a missing "data" gives the error about a missing status.
ClientResult<OrderStatus> read_order_status(std::uint16_t status, const json& answer) {
  const json* d = json_member(answer, "data");
  std::optional<std::int64_t> value;
  if (d != nullptr && (d->is_number() || d->is_string())) {
    value = lenient_int(*d);
  } else if (d != nullptr && d->is_object()) {
    value = lenient_int(json_member(*d, "status"));
  }
  if (!value) return fail(missing(status, "响应没有订单 status"));
  static constexpr std::string_view kActions[] = {"pending", "processing", "cancelled", "refresh",
                                                  "refresh"};
  // Guards the index into kActions, so the two must change together. Statuses 3 and 4 share
  // "refresh", while a number outside 0 to 4 is an error here, though order_status_label would
  // still show it.
  if (*value < 0 || *value > 4) return fail(ClientError(ClientErrorKind::UnexpectedShape));
  return OrderStatus{static_cast<std::int32_t>(*value), std::string(kActions[*value])};
}

ordered_json order_status_payload(std::int32_t status, std::string action) {
  ordered_json out;
  out["status"] = status;
  out["action"] = std::move(action);
  return out;
}

}  // namespace vorla::shop
