// The plans catalogue of the shop: service plan objects read as PlanItems.
#include <limits>
#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/json_reader.hpp"
#include "base/white_space.hpp"
#include "client/answer_checks.hpp"
#include "client/shop.hpp"

namespace vorla {

using nlohmann::json;
using nlohmann::ordered_json;

namespace shop {

namespace {

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kGiB = 1073741824;

// Replaces matches from left to right and resumes after the inserted text, so a replacement that
// contains the searched text, such as "&amp;" giving "&", is not scanned again. The searched text
// must not be empty: an empty match is found at any position, and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The product clamped to the 64-bit range instead of wrapping. An overflow means that neither
// factor is zero, so comparing the two signs is enough to choose the end of the range.
std::int64_t mul_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kI64Min : kI64Max;
  return out;
}

// The length of the run of ASCII digits at text[i].
std::size_t digits_at(std::string_view text, std::size_t i) {
  // Returns 0 when text[i] is not a digit or i is at the end, which lets the caller treat a
  // missing whole part or fraction as an empty view.
  std::size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  return end - i;
}

// A decimal floating-point text (sign, digits, optional fraction and exponent) in yuan as cents;
// none for anything else, and for values too large to be finite.
std::optional<std::int64_t> yuan_text_cents(std::string_view text) {
  text = trim_white_space(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  std::size_t i = 0;
  std::string_view whole = text.substr(i, digits_at(text, i));
  i += whole.size();
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = text.substr(i, digits_at(text, i));
    i += fraction.size();
  }
  // One side of the point may be missing, so "5." and ".5" both pass, but a lone "." or a bare
  // sign has no digits at all and gives no price.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  // The default "0" keeps the rebuilt number in exponent form when the text has none, and so a
  // float for the JSON reader even when the price is whole.
  std::string_view exponent = "0";
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    const std::size_t start = ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t n = digits_at(text, i);
    // An "e" must be followed by digits after its optional sign, so "1e" and "1e+" are refused
    // rather than read as 1.
    if (n == 0) return std::nullopt;
    i += n;
    exponent = text.substr(start, i - start);
  }
  // Anything left over after the number, such as a currency sign or a second point, refuses the
  // whole text instead of pricing its leading part.
  if (i != text.size()) return std::nullopt;
  // The same number in JSON's grammar (no "+", no leading zeros, digits on both sides of a point,
  // an exponent so that it is read as a float), converted by the JSON reader that reads the
  // numeric prices: correctly rounded to the nearest double, whatever the process locale, so a
  // price given as text comes out as the same price given as a number.
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // For example "+007.5" has lost its sign and zeros by now and becomes "7.5e0", which is 7.5 yuan
  // or 750 cents; ".5" becomes "0.5e0", which is 50 cents.
  std::string number = negative ? "-" : "";
  number += whole.empty() ? std::string_view("0") : whole;
  if (!fraction.empty()) {
    number += '.';
    number += fraction;
  }
  number += 'e';
  number += exponent;
  // An infinite value is refused there: too large gives no price, too small is 0.
  const std::optional<json> value = parse_json(number);
  if (!value || !value->is_number_float()) return std::nullopt;
  return round_saturating(value->get<double>() * 100.0);
}

// A price in yuan as cents. Whole numbers stay in integer arithmetic, so 25 becomes 2500 exactly
// and huge ones clamp; only fractions go through double. Booleans, null, arrays and objects give
// no price.
std::optional<std::int64_t> yuan_value_cents(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return mul_saturating(value.get<std::int64_t>(), 100);
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      // The range is tested before the cast, because an unsigned value above the signed maximum
      // would turn negative and read_plan would then drop the row.
      return u > static_cast<std::uint64_t>(kI64Max) ? kI64Max
                                                      : mul_saturating(static_cast<std::int64_t>(u), 100);
    }
    case json::value_t::number_float:
      return round_saturating(value.get<double>() * 100.0);
    case json::value_t::string:
      return yuan_text_cents(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<std::int64_t> plan_price_cents(const json& plan, const PriceKey& row) {
  // The plan's own key already holds cents and takes precedence over the nested "prices" object,
  // whose amounts are in yuan. The test is for a value being present, not for it being non-zero,
  // so a 0 here is returned and the nested price is not consulted.
  if (const auto cents = lenient_int(json_member(plan, row.key))) return cents;
  const json* prices = json_member(plan, "prices");
  if (prices == nullptr || !prices->is_object()) return std::nullopt;
  const json* yuan = json_member(*prices, row.prices_key);
  return yuan == nullptr ? std::nullopt : yuan_value_cents(*yuan);
}

void append_items(std::vector<PlanFeature>& out, const json& list) {
  for (const json& item : list) {
    // An item that cannot be read as a feature is skipped and the rest of the list is kept, so the
    // output may be shorter than the list or empty.
    if (auto feature = parse_feature_item(item)) out.push_back(std::move(*feature));
  }
}

std::string reset_method_text(const json& value) {
  // An explicit null has its own wording and is kept apart from a value that is not a number. A
  // number outside 0 to 4 is shown with its value.
  if (value.is_null()) return "流量重置跟随系统";
  const auto method = lenient_int(value);
  if (!method) return "流量重置 Unknown";
  switch (*method) {
    case 0: return "每月1号重置流量";
    case 1: return "按月重置流量";
    case 2: return "流量不重置";
    case 3: return "每年1月1日重置流量";
    case 4: return "按年重置流量";
    default: return "流量重置 Unknown " + std::to_string(*method);
  }
}

// Collects the feature lines in display order: content, tags, lines derived from the plan's
// limits, then capacity. The order matters because the final cut removes lines from the end.
std::vector<PlanFeature> plan_features(const json& plan) {
  std::vector<PlanFeature> out;
  if (const json* content = json_member(plan, "content")) {
    if (content->is_string()) {
      if (auto lines = parse_plan_content(content->get_ref<const std::string&>())) out = std::move(*lines);
    } else if (content->is_array()) {
      append_items(out, *content);
    }
  }
  // Taken before the tags are read, so it tells only whether the content gave lines. A plan with
  // tags but no usable content still gets the speed, device and reset lines below.
  const bool productive = !out.empty();
  if (const json* tags = json_member(plan, "tags")) {
    if (tags->is_array()) {
      for (const json& tag : *tags) {
        if (tag.is_string()) {
          const std::string_view t = trim_white_space(tag.get_ref<const std::string&>());
          // Free-text tags pass the same noise filter as content lines, plus a check that drops
          // bare "true", "false" and "null". They carry no support mark, so they count as
          // supported.
          if (is_feature_text(t) && !is_noise_line(t)) out.push_back({std::string(t), true});
        } else if (tag.is_object()) {
          if (auto feature = parse_feature_item(tag)) out.push_back(std::move(*feature));
        }
      }
    } else if (tags->is_string()) {
      // A tags string is read just like content, so it may hold HTML, a JSON list or plain lines.
      if (auto lines = parse_plan_content(tags->get_ref<const std::string&>())) {
        out.insert(out.end(), lines->begin(), lines->end());
      }
    }
  }
  if (!productive) {
    if (const json* speed = json_member(plan, "speed_limit")) {
      const auto v = lenient_int(*speed);
      // The key has to exist for a line to appear. A value that is null, unreadable, zero or
      // negative then reads as unlimited, while 100 gives "速率 100 Mbps".
      out.push_back({v && *v > 0 ? "速率 " + std::to_string(*v) + " Mbps" : "速率不限", true});
    }
    if (const json* devices = json_member(plan, "device_limit")) {
      const auto v = lenient_int(*devices);
      out.push_back({v && *v > 0 ? "设备 " + std::to_string(*v) + " 台" : "设备不限", true});
    }
    if (const json* reset = json_member(plan, "reset_traffic_method")) {
      out.push_back({reset_method_text(*reset), true});
    }
  }
  if (const json* capacity = json_member(plan, "capacity_limit")) {
    // A string is shown as written once trimmed, while a number gets the label and must be
    // positive: 50 gives "名额 50" and 0 adds no line.
    if (capacity->is_string()) {
      const std::string_view t = trim_white_space(capacity->get_ref<const std::string&>());
      if (!t.empty()) out.push_back({std::string(t), true});
    } else if (capacity->is_number()) {
      const auto v = lenient_int(*capacity);
      if (v && *v > 0) out.push_back({"名额 " + std::to_string(*v), true});
    }
  }
  // Guarded by the size test because resize would otherwise pad a shorter list with blank
  // features.
  if (out.size() > kMaxPlanFeatures) out.resize(kMaxPlanFeatures);
  return out;
}

}  // namespace

std::string traffic_text(std::optional<std::int64_t> v) {
  if (!v || *v < 0) return "流量未知";
  // The field is read in two units. Values below 1048576 are taken as a count of GB, so 100 gives
  // "100 GB"; from there on the value is taken as bytes.
  if (*v < 1048576) return std::to_string(*v) + " GB";
  // Whole multiples are written without decimals: 107374182400 bytes gives "100 GB".
  if (*v % kGiB == 0) return std::to_string(*v / kGiB) + " GB";
  // Exact in 128 bits: a saturated v * 100 would give wrong hundredths above 2^63 / 100 bytes.
  const auto hundredths = static_cast<std::int64_t>(static_cast<__int128>(*v) * 100 / kGiB % 100);
  std::string out = std::to_string(*v / kGiB) + ".";
  out += static_cast<char>('0' + hundredths / 10);
  out += static_cast<char>('0' + hundredths % 10);
  return out + " GB";
}

std::string html_to_text(std::string_view html) {
  std::string text(html);
  // These tags become line breaks before the rest are stripped, because parse_plan_content splits
  // the result on newlines and would otherwise see one long line.
  for (const std::string_view tag : {"<br>", "<br/>", "<br />", "</p>", "</li>", "</div>"}) {
    replace_all(text, tag, "\n");
  }
  std::string stripped;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '<') {
      stripped += text[i];
      continue;
    }
    const std::size_t close = text.find('>', i + 1);
    // A "<" that is never closed ends the text: it and everything after it are dropped.
    if (close == std::string::npos) break;
    i = close;
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&nbsp;", " "}, {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  // Entities are decoded only after the tags are gone, so an escaped "&lt;b&gt;" survives as the
  // visible text "<b>" instead of being removed as a tag.
  for (const auto& [from, to] : kEntities) replace_all(stripped, from, to);
  return stripped;
}

bool is_feature_text(std::string_view text) {
  const std::string lower = to_ascii_lower(trim_white_space(text));
  return !lower.empty() && lower != "true" && lower != "false" && lower != "null";
}

// Recognises lines that are remains of a JSON feature list, such as a lone bracket, a bare boolean
// or a key line, so that line-by-line reading does not show them as features. Quotes, commas and
// spaces around the line are ignored, so "true", with its comma still counts.
bool is_noise_line(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  std::string_view r = trimmed;
  const auto strip = [](char c) { return c == ' ' || c == '"' || c == ','; };
  while (!r.empty() && strip(r.front())) r.remove_prefix(1);
  while (!r.empty() && strip(r.back())) r.remove_suffix(1);
  if (r == "true" || r == "True" || r == "false" || r == "False") return true;
  if (r == "[" || r == "]" || r == "{" || r == "}") return true;
  // The quoted key is looked for before the quotes are stripped too: a line such as
  // "feature": "x", loses its leading quote to the strip above and is still a JSON key line.
  const std::string lower = to_ascii_lower(r);
  const std::string lower_line = to_ascii_lower(trimmed);
  for (const std::string* s : {&lower, &lower_line}) {
    if (s->find("\"feature\"") != std::string::npos || s->find("\"support\"") != std::string::npos) {
      return true;
    }
  }
  return lower.rfind("feature:", 0) == 0 || lower.rfind("support:", 0) == 0;
}

// A missing "support" key means supported, but one that is present and not understood, such as
// null, a fraction or "maybe", discards the whole item rather than guessing.
std::optional<PlanFeature> parse_feature_item(const json& value) {
  const json* feature = json_member(value, "feature");
  if (feature == nullptr || !feature->is_string()) return std::nullopt;
  const std::string_view text = trim_white_space(feature->get_ref<const std::string&>());
  if (!is_feature_text(text)) return std::nullopt;
  bool supported = true;
  if (const json* support = json_member(value, "support")) {
    switch (support->type()) {
      case json::value_t::boolean:
        supported = support->get<bool>();
        break;
      case json::value_t::number_integer:
        supported = support->get<std::int64_t>() != 0;
        break;
      case json::value_t::number_unsigned: {
        const auto u = support->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(kI64Max)) return std::nullopt;
        supported = u != 0;
        break;
      }
      case json::value_t::string: {
        const std::string s = to_ascii_lower(trim_white_space(support->get_ref<const std::string&>()));
        if (s == "1" || s == "true") {
          supported = true;
        } else if (s == "0" || s == "false") {
          supported = false;
        } else {
          return std::nullopt;
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return PlanFeature{std::string(text), supported};
}

std::optional<std::vector<PlanFeature>> parse_plan_content(std::string_view content) {
  const std::string plain = html_to_text(content);
  const std::string_view text = trim_white_space(plain);
  if (text.empty()) return std::nullopt;
  // The first character decides the format for good: text that opens like JSON but does not parse,
  // or yields no usable feature, gives none and is not retried as plain lines.
  if (text.front() == '{' || text.front() == '[') {
    const auto parsed = parse_answer_json(text);
    if (!parsed) return std::nullopt;
    if (parsed->is_string()) return parse_plan_content(parsed->get_ref<const std::string&>());
    if (!parsed->is_array()) return std::nullopt;
    std::vector<PlanFeature> out;
    append_items(out, *parsed);
    if (out.empty()) return std::nullopt;
    return out;
  }
  std::vector<PlanFeature> out;
  std::size_t start = 0;
  // At the last line end equals the text size, so start moves one past it and the loop stops. The
  // size test also ends it once the feature limit is reached.
  while (start <= text.size() && out.size() < kMaxPlanFeatures) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_white_space(text.substr(start, end - start));
    if (!line.empty() && !is_noise_line(line)) out.push_back({std::string(line), true});
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<ordered_json> read_plan(const json& plan) {
  if (!plan.is_object()) return std::nullopt;
  // Only a flag read as No hides the plan; any other result of plan_flag lets it through to the
  // checks below.
  if (plan_flag(json_member(plan, "sell")) == Flag::No ||
      plan_flag(json_member(plan, "show")) == Flag::No) {
    return std::nullopt;
  }
  const auto id = lenient_int(json_member(plan, "id"));
  if (!id) return std::nullopt;
  const json* name = json_member(plan, "name");
  if (name == nullptr || !name->is_string()) return std::nullopt;
  const std::string_view trimmed_name = trim_white_space(name->get_ref<const std::string&>());
  if (trimmed_name.empty()) return std::nullopt;

  ordered_json prices = ordered_json::array();
  for (const PriceKey& row : kPriceKeys) {
    const auto cents = plan_price_cents(plan, row);
    // Negative amounts drop the row, while zero stays and is listed as a price. Rows keep the
    // order of kPriceKeys.
    if (!cents || *cents < 0) continue;
    prices.push_back({{"period", row.key},
                      {"label", row.label},
                      {"amount", money_text(*cents)},
                      {"billing", row.billing}});
  }
  // A plan without a single usable price is left out of the catalogue altogether.
  if (prices.empty()) return std::nullopt;

  ordered_json features = ordered_json::array();
  for (const PlanFeature& f : plan_features(plan)) {
    features.push_back({{"text", f.text}, {"supported", f.supported}});
  }
  ordered_json item;
  item["id"] = *id;
  item["name"] = std::string(trimmed_name);
  item["traffic"] = traffic_text(lenient_int(json_member(plan, "transfer_enable")));
  item["features"] = std::move(features);
  item["prices"] = std::move(prices);
  return item;
}

// Only a missing or non-array "data" fails the call. A plan that read_plan refuses is skipped, so
// one bad entry does not cost the others, and an empty list is a valid result.
ClientResult<ordered_json> read_plans(std::uint16_t status, const json& answer) {
  const json* data = json_member(answer, "data");
  if (data == nullptr || !data->is_array()) {
    return fail(make_api_error(status, "响应没有套餐列表", false, false));
  }
  ordered_json plans = ordered_json::array();
  for (const json& plan : *data) {
    if (auto item = read_plan(plan)) plans.push_back(std::move(*item));
  }
  return plans;
}

ordered_json plans_payload(ordered_json plans) {
  ordered_json out;
  // Anything other than an array becomes an empty list, so "plans" is an array whatever comes in.
  out["plans"] = plans.is_array() ? std::move(plans) : ordered_json::array();
  return out;
}

}  // namespace shop
}  // namespace vorla
