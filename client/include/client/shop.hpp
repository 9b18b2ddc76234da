// Pure readers of the account pages' service answers: the value readings every account command
// shares (lenient_int, value_as_i64, value_text, json_member, plain_or_paged_list), the frame's
// reply head, the money text, the eight price keys, and the plans catalogue (src/shop_plans.cpp).
// No I/O and no state; any thread.
//
// Requests of the commands whose answers are read here (sent through the account command frame):
//   load_plans: GET "/user/plan/fetch", no query, no body; answer check parse_api_response;
//               payload plans_payload(read_plans(..)), failure form plans_payload({}) ("plans" []).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/errors.hpp"

namespace vorla {

// The member `key` of an object, or null when `value` is no object or has no such member.
[[nodiscard]] const nlohmann::json* json_member(const nlohmann::json& value, std::string_view key);

// The account command frame's reply: "ok", "relogin", "message", then the payload object's keys in
// their order (a payload that is not an object adds nothing).
[[nodiscard]] nlohmann::ordered_json account_reply(bool ok, bool relogin, std::string message,
                                                   const nlohmann::ordered_json& payload);

// Signed 64-bit reading that rounds (halves away from zero) and saturates numbers and parses
// trimmed decimal texts ("+"/"-" allowed); none for null, booleans, lists, objects, other texts.
[[nodiscard]] std::optional<std::int64_t> lenient_int(const nlohmann::json& value);
[[nodiscard]] std::optional<std::int64_t> lenient_int(const nlohmann::json* value);

// Strict signed 64-bit reading: JSON integers in range and trimmed decimal texts; never rounds
// a float and never saturates a large integer.
[[nodiscard]] std::optional<std::int64_t> value_as_i64(const nlohmann::json& value);
[[nodiscard]] std::optional<std::int64_t> value_as_i64(const nlohmann::json* value);

// x rounded to the nearest integer, halves away from zero, held inside the signed 64-bit range;
// none for NaN.
[[nodiscard]] std::optional<std::int64_t> round_saturating(double x);

// A number as the JSON writer prints it, or a text trimmed (none when that is empty).
[[nodiscard]] std::optional<std::string> value_text(const nlohmann::json& value);

// The trimmed text of a text member (null pointer: missing); none for other values or blank texts.
[[nodiscard]] std::optional<std::string> json_trimmed_text(const nlohmann::json* value);

// The answer's list: "data" when it is a list, else "data"."data" when that is a list (paged).
[[nodiscard]] const nlohmann::json* plain_or_paged_list(const nlohmann::json& answer);

// Times of the service above this are milliseconds.
inline constexpr std::int64_t kMillisThreshold = 10000000000;

// An environment switch's value (null: unset) is on when it is exactly "1" or "true" in any ASCII case.
[[nodiscard]] bool env_switch_on(const char* value);

// Strict decimal signed 64-bit parse of a trimmed text: one optional sign, at least one digit.
[[nodiscard]] std::optional<std::int64_t> parse_decimal_i64(std::string_view text);

// "¥{}.{:02}" of integer cents; a negative amount reads "¥-" and its magnitude (any i64 value).
[[nodiscard]] std::string money_text(std::int64_t cents);

enum class Flag { Yes, No, Unknown };
// Tri-state flag of a plan or payment method field; a missing member (null pointer) is unknown.
[[nodiscard]] Flag plan_flag(const nlohmann::json* value);

// One billing period of a plan: its price key, the key inside a "prices" object, label, billing.
struct PriceKey {
  std::string_view key;
  std::string_view prices_key;
  std::string_view label;
  std::string_view billing;
};
inline constexpr std::array<PriceKey, 8> kPriceKeys{{
    {"month_price", "monthly", "月付", "period"},
    {"quarter_price", "quarterly", "季付", "period"},
    {"half_year_price", "half_yearly", "半年", "period"},
    {"year_price", "yearly", "年付", "period"},
    {"two_year_price", "two_yearly", "两年", "period"},
    {"three_year_price", "three_yearly", "三年", "period"},
    {"onetime_price", "onetime", "一次性", "metered"},
    {"reset_price", "reset_traffic", "重置流量", "unknown"},
}};
[[nodiscard]] bool is_price_key(std::string_view text);

namespace shop {

struct PlanFeature {
  std::string text;
  bool supported = true;
};

inline constexpr std::size_t kMaxPlanFeatures = 24;

// The traffic text of "transfer_enable" as lenient_int read it ("流量未知" for none or negative).
[[nodiscard]] std::string traffic_text(std::optional<std::int64_t> transfer_enable);
// The catalogue's own plain HTML reading (line-break tags, tag removal, six entities).
[[nodiscard]] std::string html_to_text(std::string_view html);
[[nodiscard]] std::optional<std::vector<PlanFeature>> parse_plan_content(std::string_view text);
[[nodiscard]] std::optional<PlanFeature> parse_feature_item(const nlohmann::json& value);
[[nodiscard]] bool is_feature_text(std::string_view text);
[[nodiscard]] bool is_noise_line(std::string_view text);

// One "data" element as a PlanItem {"id","name","traffic","features","prices"}, or none (skipped).
[[nodiscard]] std::optional<nlohmann::ordered_json> read_plan(const nlohmann::json& plan);
// The kept plans of a catalogue answer, in answer order; "响应没有套餐列表" (an Api error with
// `status`) when the answer has no "data" list.
[[nodiscard]] ClientResult<nlohmann::ordered_json> read_plans(std::uint16_t status,
                                                              const nlohmann::json& answer);
// {"plans": plans}; pass an empty array for the failure form.
[[nodiscard]] nlohmann::ordered_json plans_payload(nlohmann::ordered_json plans);

}  // namespace shop
}  // namespace vorla
