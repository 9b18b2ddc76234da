/*
 * Turns loosely typed JSON values and text into integers, flags, lists and money strings, and
 * builds the reply object for account calls. Values that do not fit give nullopt, null or
 * Flag::Unknown, so callers have to handle absence. Text numbers all go through parse_decimal_i64,
 * and lookups through json_member, which accepts any JSON type. There is a strict integer reading,
 * value_as_i64, and a forgiving one, lenient_int, which also rounds and clamps.
 */
#include "client/shop.hpp"

#include <cmath>
#include <limits>

#include "base/ascii.hpp"
#include "base/white_space.hpp"


namespace vorla {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();


}  // namespace

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Infinities clamp to the limits, and
// NaN has no result.
std::optional<std::int64_t> round_saturating(double x) {
  if (std::isnan(x)) return std::nullopt;
  const double r = std::round(x);
  // The bound is 2^63, which a double holds exactly, while the largest int64 does not fit one.
  // Casting 2^63 or more would be undefined, hence ">=" here; -2^63 itself is a valid int64, hence
  // "<" below.
  if (r >= 9223372036854775808.0) return kI64Max;
  if (r < -9223372036854775808.0) return kI64Min;
  return static_cast<std::int64_t>(r);
}

bool env_switch_on(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v(value);
  return v == "1" || (v.size() == 4 && to_ascii_lower(v) == "true");
}

std::optional<std::int64_t> value_as_i64(const json& value) {
  if (value.is_string()) return parse_decimal_i64(value.get_ref<const std::string&>());
  // Has to come before the is_number_integer test, which is also true for unsigned values and
  // would let one above the int64 range wrap. Floats get no result here, not even 3.0.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int64_t> value_as_i64(const json* value) {
  return value == nullptr ? std::nullopt : value_as_i64(*value);
}

std::optional<std::string> json_trimmed_text(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view t = trim_white_space(value->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Accepts {"data": [...]} and the paged {"data": {"data": [...]}}. The pointer returned points
// into answer, so it is valid only while answer lives unchanged.
const json* plain_or_paged_list(const json& answer) {
  const json* data = json_member(answer, "data");
  if (data == nullptr) return nullptr;
  if (data->is_array()) return data;
  const json* inner = json_member(*data, "data");
  return inner != nullptr && inner->is_array() ? inner : nullptr;
}

const json* json_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

ordered_json account_reply(bool ok, bool relogin, std::string message, const ordered_json& payload) {
  ordered_json out;
  out["ok"] = ok;
  out["relogin"] = relogin;
  out["message"] = std::move(message);
  if (payload.is_object()) {
    // Payload keys follow the three fixed ones in order. A payload key named "ok", "relogin" or
    // "message" replaces the value set above.
    for (const auto& [key, value] : payload.items()) out[key] = value;
  }
  return out;
}

// Allows surrounding white space and one sign, then digits only: " +7 " gives 7, while "+-7",
// "7.0" and a lone "-" give nullopt. Values out of range give nullopt and are not clamped.
std::optional<std::int64_t> parse_decimal_i64(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(magnitude, std::uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<std::uint64_t>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  if (negative) {
    // The negative side reaches one further, to 2^63. Negating as unsigned keeps that case
    // defined: 0 - 2^63 is 2^63 again, which converts to the smallest int64.
    if (magnitude > std::uint64_t{1} << 63) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> lenient_int(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // Clamps where value_as_i64 gives up. Only JSON numbers are clamped; text out of range still
      // gives nullopt.
      return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float:
      return round_saturating(value.get<double>());
    case json::value_t::string:
      return parse_decimal_i64(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> lenient_int(const json* value) {
  return value == nullptr ? std::nullopt : lenient_int(*value);
}

// Numbers keep their JSON spelling, so 12 becomes "12". Text is trimmed, and blank text counts as
// absent.
std::optional<std::string> value_text(const json& value) {
  if (value.is_number()) return value.dump();
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string money_text(std::int64_t cents) {
  // The magnitude as unsigned, so the most negative amount has one too.
  const std::uint64_t magnitude =
      cents < 0 ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  // Two digits are written one by one to keep the leading zero: 12305 gives "¥123.05" and -5 gives
  // "¥-0.05".
  const std::uint64_t rest = magnitude % 100;
  std::string out = cents < 0 ? "¥-" : "¥";
  out += std::to_string(magnitude / 100);
  out += '.';
  out += static_cast<char>('0' + rest / 10);
  out += static_cast<char>('0' + rest % 10);
  return out;
}

// Any nonzero integer up to the int64 maximum means Yes, negative ones included. Text must match
// one of the listed spellings after trimming, so "True" is Unknown, as are floats, null, arrays
// and objects.
Flag plan_flag(const json* value) {
  if (value == nullptr) return Flag::Unknown;
  switch (value->type()) {
    case json::value_t::boolean:
      return value->get<bool>() ? Flag::Yes : Flag::No;
    case json::value_t::number_integer:
      return value->get<std::int64_t>() == 0 ? Flag::No : Flag::Yes;
    case json::value_t::number_unsigned: {
      const auto u = value->get<std::uint64_t>();
      if (u == 0) return Flag::No;
      return u <= static_cast<std::uint64_t>(kI64Max) ? Flag::Yes : Flag::Unknown;
    }
    case json::value_t::string: {
      const std::string_view t = trim_white_space(value->get_ref<const std::string&>());
      if (t == "1" || t == "true" || t == "TRUE") return Flag::Yes;
      if (t == "0" || t == "false" || t == "FALSE") return Flag::No;
      return Flag::Unknown;
    }
    default:
      return Flag::Unknown;
  }
}

// Exact match against the key column of kPriceKeys: letter case and surrounding spaces count.
bool is_price_key(std::string_view text) {
  for (const PriceKey& row : kPriceKeys) {
    if (row.key == text) return true;
  }
  return false;
}

}  // namespace vorla
