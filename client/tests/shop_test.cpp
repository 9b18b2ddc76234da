/*
 * Checks how loosely typed JSON is turned into plan items ready for display. The small readers for
 * integers, texts, flags, money and traffic are tested by tables of values; the read_plan tests
 * then start from a minimal valid plan, patch a few keys and compare what comes out, and
 * read_plans does the same for a whole list. Top-level prices are whole cents, while those under
 * "prices" are yuan. A bad part is usually left out on its own, but a plan without a usable id,
 * name or price is dropped.
 */
#include "client/shop.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "client/answer_checks.hpp"

namespace vorla {
namespace {

using nlohmann::json;

// Numbers and texts follow different rules at the edges. A JSON number is rounded, halves away
// from zero (41.5 gives 42, -2.5 gives -3), and clamped to the int64 range. A text must be a whole
// decimal integer once trimmed, so "1.5" and "9223372036854775808" give nothing instead of a
// rounded or clamped value.
TEST(LenientInt, ReadsNumbersAndTexts) {
  struct Row {
    const char* name;
    json value;
    std::optional<std::int64_t> want;
  };
  const Row rows[] = {
      {"spaced text", " 42 ", 42},
      {"plus text", "+42", 42},
      {"minus text", "-7", -7},
      {"integer", 42, 42},
      {"half rounds away", 41.5, 42},
      {"fraction down", 42.4, 42},
      {"negative half", -2.5, -3},
      {"big unsigned saturates", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"huge float saturates", 1e300, std::numeric_limits<std::int64_t>::max()},
      {"huge negative float", -1e300, std::numeric_limits<std::int64_t>::min()},
      {"ideographic space trimmed", "\xE3\x80\x80" "5", 5},
      {"space between digits", "4 2", std::nullopt},
      {"hex text", "0x2A", std::nullopt},
      {"empty text", "", std::nullopt},
      {"lone sign", "-", std::nullopt},
      {"text beyond range", "9223372036854775808", std::nullopt},
      {"fraction text", "1.5", std::nullopt},
      {"true", true, std::nullopt},
      {"null", nullptr, std::nullopt},
      {"list", json::array({1}), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lenient_int(row.value), row.want);
  }
  // A null pointer gives no number, the same result as a JSON null.
  EXPECT_EQ(lenient_int(static_cast<const json*>(nullptr)), std::nullopt);
}

// Unlike lenient_int, this reader neither rounds nor clamps: 42.0 is refused although it is whole,
// and 9223372036854775808, one above the largest int64, is refused too. Texts are still trimmed
// and read.
TEST(ValueAsI64, Strict) {
  struct Row {
    const char* name;
    json value;
    std::optional<std::int64_t> want;
  };
  const Row rows[] = {
      {"spaced text", " 42 ", 42},
      {"negative", -3, -3},
      {"largest", std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {"beyond", 9223372036854775808ULL, std::nullopt},
      {"float", 42.0, std::nullopt},
      {"fraction text", "1.5", std::nullopt},
      {"bool", true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(value_as_i64(row.value), row.want);
  }
}

TEST(ValueText, NumbersAsWrittenTextsTrimmed) {
  EXPECT_EQ(value_text(json(123)), "123");
  EXPECT_EQ(value_text(json(-5)), "-5");
  EXPECT_EQ(value_text(json(1.5)), "1.5");
  EXPECT_EQ(value_text(json("  T1 ")), "T1");
  // A text that is blank after trimming counts as no text, so callers need no separate check for
  // an empty result.
  EXPECT_EQ(value_text(json("   ")), std::nullopt);
  EXPECT_EQ(value_text(json(true)), std::nullopt);
  EXPECT_EQ(value_text(json(nullptr)), std::nullopt);
}

// Two rows guard the sign. For -50 cents, -50 / 100 is 0 in integers and loses the minus, so the
// sign has to be written apart from the whole part. The most negative int64 has no positive
// counterpart in int64, so its size must be taken in unsigned arithmetic.
TEST(MoneyText, YuanAndTwoCentDigits) {
  struct Row {
    const char* name;
    std::int64_t cents;
    const char* want;
  };
  const Row rows[] = {
      {"price", 1990, "¥19.90"},       {"total", 1999, "¥19.99"},
      {"cents only", 5, "¥0.05"},      {"zero", 0, "¥0.00"},
      {"negative", -150, "¥-1.50"},    {"negative cents", -50, "¥-0.50"},
      {"most negative", std::numeric_limits<std::int64_t>::min(), "¥-92233720368547758.08"},
      {"largest", std::numeric_limits<std::int64_t>::max(), "¥92233720368547758.07"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(money_text(row.cents), row.want);
  }
}

// Unknown is a result of its own, which lets a caller treat an unreadable flag differently from a
// clear no. Any integer in the int64 range other than zero is Yes; an unsigned value above that
// range and a fraction are Unknown, not clamped or rounded. Texts are trimmed, but case matters:
// "TRUE" is Yes and "True" is Unknown.
TEST(PlanFlag, TriState) {
  struct Row {
    const char* name;
    json value;
    Flag want;
  };
  const Row rows[] = {
      {"true", true, Flag::Yes},        {"false", false, Flag::No},
      {"zero", 0, Flag::No},            {"seven", 7, Flag::Yes},
      {"negative", -1, Flag::Yes},      {"beyond i64", std::numeric_limits<std::uint64_t>::max(), Flag::Unknown},
      {"fraction", 1.5, Flag::Unknown}, {"text 1", " 1 ", Flag::Yes},
      {"text TRUE", "TRUE", Flag::Yes}, {"text True", "True", Flag::Unknown},
      {"text 0", "0", Flag::No},        {"text FALSE", "FALSE", Flag::No},
      {"text yes", "yes", Flag::Unknown}, {"null", nullptr, Flag::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plan_flag(&row.value), row.want);
  }
  EXPECT_EQ(plan_flag(nullptr), Flag::Unknown);
}

// One field carries two units, told apart by size: values below 1048576 are gigabytes and values
// from there on are bytes. So 1048575 reads "1048575 GB", while 1048576 bytes is about 0.00098 of
// 1073741824 and reads "0.00 GB". Whole results have no decimals. The largest int64 is just under
// 8589934592 units; its decimals are cut, not rounded, and a double would already have turned it
// into the next whole number.
TEST(PlanTraffic, TextOfTransferEnable) {
  struct Row {
    const char* name;
    json value;
    const char* want;
  };
  const Row rows[] = {
      {"whole gigabytes", 100, "100 GB"},
      {"one GiB in bytes", 1073741824, "1 GB"},
      {"one and a half", 1610612736, "1.50 GB"},
      {"threshold is bytes", 1048576, "0.00 GB"},
      {"just below threshold", 1048575, "1048575 GB"},
      {"negative", -1, "流量未知"},
      {"missing", nullptr, "流量未知"},
      {"text number", "200", "200 GB"},
      {"text not a number", "lots", "流量未知"},
      {"largest value exact", std::numeric_limits<std::int64_t>::max(), "8589934591.99 GB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shop::traffic_text(lenient_int(row.value)), row.want);
  }
}

// The least that read_plan accepts: an id, a name and one price. The spaces around the name are
// there to show that it comes out trimmed.
json base_plan() { return json{{"id", 1}, {"name", " Pro "}, {"month_price", 1990}}; }

TEST(ReadPlan, KeepsAndDropsPlans) {
  struct Row {
    const char* name;
    json patch;
    bool kept;
  };
  // A plan is hidden only by a clear no in "sell" or "show". The text "yes" is an Unknown flag, so
  // that plan stays.
  const Row rows[] = {
      {"plain", json::object(), true},
      {"sell false", {{"sell", false}}, false},
      {"show text 0", {{"show", "0"}}, false},
      {"show text yes stays", {{"show", "yes"}}, true},
      {"id text", {{"id", "12"}}, true},
      {"id letters", {{"id", "ab"}}, false},
      {"blank name", {{"name", "  "}}, false},
      {"no price", {{"month_price", nullptr}}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json plan = base_plan();
    // Overwrites keys of the same name and adds the others, so each row changes just what it
    // lists.
    plan.update(row.patch);
    EXPECT_EQ(shop::read_plan(plan).has_value(), row.kept);
  }
  // An id given as text comes out as a number.
  EXPECT_EQ(shop::read_plan(json{{"id", "12"}, {"name", "P"}, {"month_price", 1}})->at("id"), 12);
}

TEST(ReadPlan, PricesInTableOrder) {
  json plan = base_plan();
  // A null top-level price lets the matching key under "prices" step in, here 19.9 yuan as ¥19.90.
  // A top-level value that is present wins: year_price 10000 is cents and gives ¥100.00, and the 1
  // under "yearly" is ignored.
  plan["month_price"] = nullptr;
  plan["year_price"] = 10000;
  plan["onetime_price"] = 0;
  plan["reset_price"] = -1;
  // Of these, half_yearly is too large to be finite and two_yearly is no number, so both are left
  // out. 1e-400 is too small for a double and becomes a price of zero, which is kept.
  plan["prices"] = {{"monthly", 19.9},         {"quarterly", " 50.5 "},    {"half_yearly", "1e400"},
                    {"two_yearly", true},       {"three_yearly", "1e-400"}, {"reset_traffic", 20},
                    {"yearly", 1}};
  const auto item = shop::read_plan(plan);
  ASSERT_TRUE(item);
  const auto& prices = item->at("prices");
  // year_price and reset_price come from their top-level keys (a negative price is left out).
  ASSERT_EQ(prices.size(), 5u);
  // Comparing the dump also fixes the order of the keys, which comparing single members would not.
  EXPECT_EQ(prices[0].dump(), R"({"period":"month_price","label":"月付","amount":"¥19.90","billing":"period"})");
  EXPECT_EQ(prices[1]["amount"], "¥50.50");
  EXPECT_EQ(prices[2]["period"], "year_price");
  EXPECT_EQ(prices[2]["amount"], "¥100.00");
  EXPECT_EQ(prices[3]["period"], "three_year_price");
  EXPECT_EQ(prices[3]["amount"], "¥0.00");
  EXPECT_EQ(prices[4].dump(), R"({"period":"onetime_price","label":"一次性","amount":"¥0.00","billing":"metered"})");
  json integer_yuan = base_plan();
  integer_yuan["month_price"] = nullptr;
  integer_yuan["prices"] = {{"monthly", 20}};
  // A whole number under "prices" is still yuan: 20 gives ¥20.00, not ¥0.20.
  EXPECT_EQ(shop::read_plan(integer_yuan)->at("prices")[0]["amount"], "¥20.00");
  EXPECT_EQ(item->at("name"), "Pro");

  // A fractional text under the top-level key is no integer, and there is no "prices" fallback.
  EXPECT_FALSE(shop::read_plan(json{{"id", 1}, {"name", "P"}, {"month_price", "19.90"}}));
}

// A yuan price given as text is the decimal number it spells, rounded to cents exactly as the
// same number given as JSON would be.
TEST(ReadPlan, PriceTexts) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> amount;  // none: the monthly price is left out
  };
  // Two limits are easy to mix up: 1e300 is finite, so its cents are clamped to the largest int64,
  // while 1e400 is not finite and the price is left out. 0.145 gives 14 cents because the nearest
  // double lies slightly below it, and 100 times that stays under 14.5.
  const Row rows[] = {
      {"plain", "19.9", "¥19.90"},
      {"plus sign", "+2.5", "¥2.50"},
      {"no whole digits", ".5", "¥0.50"},
      {"no fraction digits", "5.", "¥5.00"},
      {"leading zeros", "007.25", "¥7.25"},
      {"all zeros", "000", "¥0.00"},
      {"exponent", "1.5e2", "¥150.00"},
      {"signed exponent with zeros", "25E-01", "¥2.50"},
      {"white space around", "\xE3\x80\x80 3\t", "¥3.00"},
      {"half cent below the double", "0.145", "¥0.14"},
      {"half cent above the double", "0.155", "¥0.16"},
      {"more digits than a double holds", "12.34500000000000000000000000001", "¥12.35"},
      {"too many cents saturate", "1e300", "¥92233720368547758.07"},
      {"tiny is zero", "1e-400", "¥0.00"},
      {"too large to be finite", "1e400", std::nullopt},
      {"negative", "-1.5", std::nullopt},
      {"empty", "", std::nullopt},
      {"lone sign", "+", std::nullopt},
      {"lone point", ".", std::nullopt},
      {"exponent without digits", "1e", std::nullopt},
      {"exponent sign without digits", "1e+", std::nullopt},
      {"two points", "1.2.3", std::nullopt},
      {"two signs", "+-1", std::nullopt},
      {"decimal comma", "1,5", std::nullopt},
      {"hex", "0x10", std::nullopt},
      {"infinity", "inf", std::nullopt},
      {"not a number", "nan", std::nullopt},
      {"inner space", "1 5", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json plan = base_plan();
    plan["month_price"] = nullptr;
    // Keeps the plan valid when the monthly text is refused; with no price at all read_plan would
    // return nothing and the row could not be checked.
    plan["year_price"] = 10000;
    plan["prices"] = {{"monthly", row.text}};
    const auto item = shop::read_plan(plan);
    ASSERT_TRUE(item);
    std::optional<std::string> amount;
    // Looked up by period, because a refused monthly price leaves the yearly one in first place.
    for (const auto& price : item->at("prices")) {
      if (price["period"] == "month_price") amount = price["amount"].get<std::string>();
    }
    EXPECT_EQ(amount, row.amount);
  }
}

// Reduces the features to pairs that can be compared in a table. The plan passed in must be one
// that read_plan keeps, since the item is used without a check.
std::vector<std::pair<std::string, bool>> features_of(const json& plan) {
  std::vector<std::pair<std::string, bool>> out;
  const auto item = shop::read_plan(plan);
  for (const auto& f : item->at("features")) out.emplace_back(f["text"], f["supported"]);
  return out;
}

TEST(ReadPlan, Features) {
  using F = std::vector<std::pair<std::string, bool>>;
  struct Row {
    const char* name;
    json patch;
    F want;
  };
  // Feature lines found in "content" replace the speed limit line, but a capacity is still added
  // after them. An entry whose support mark is unreadable, such as "maybe", is dropped and not
  // shown as supported. A limit key that is absent gives no line, whereas a null one does: a null
  // device_limit means no limit. A numeric capacity gets a label, and a text one is shown trimmed
  // as it stands. Escapes are undone through two levels: "&amp;lt;" becomes "&lt;" and then "<".
  const Row rows[] = {
      {"html list suppresses limits",
       {{"content", "<ul><li>A</li><li>B</li></ul>"}, {"speed_limit", 100}, {"capacity_limit", 50}},
       {{"A", true}, {"B", true}, {"名额 50", true}}},
      {"json list with support marks",
       {{"content", R"([{"feature":"A","support":true},{"feature":"B","support":0},{"feature":"C","support":"maybe"}])"}},
       {{"A", true}, {"B", false}}},
      {"noise lines dropped",
       {{"content", "A\n{\n]\n\"feature\": \"x\",\ntrue\nB"}},
       {{"A", true}, {"B", true}}},
      {"limit fields without content",
       {{"speed_limit", 0}, {"device_limit", 3}, {"reset_traffic_method", nullptr}},
       {{"速率不限", true}, {"设备 3 台", true}, {"流量重置跟随系统", true}}},
      {"limits with values", {{"speed_limit", "300"}, {"device_limit", nullptr}, {"reset_traffic_method", 3}},
       {{"速率 300 Mbps", true}, {"设备不限", true}, {"每年1月1日重置流量", true}}},
      {"unknown reset method", {{"reset_traffic_method", 7}}, {{"流量重置 Unknown 7", true}}},
      {"unreadable reset method", {{"reset_traffic_method", "x"}}, {{"流量重置 Unknown", true}}},
      {"capacity text", {{"capacity_limit", " 50 "}}, {{"50", true}}},
      {"capacity zero", {{"capacity_limit", 0}}, {}},
      {"tags list", {{"tags", json::array({" fast ", "true", "", 5, json{{"feature", "x"}, {"support", false}}})}},
       {{"fast", true}, {"x", false}}},
      {"tags text", {{"tags", "a<br>b"}}, {{"a", true}, {"b", true}}},
      {"html entities", {{"content", "<p>x &amp;lt; y</p>"}}, {{"x < y", true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json plan = base_plan();
    plan.update(row.patch);
    EXPECT_EQ(features_of(plan), row.want);
  }
}

TEST(ReadPlan, FeaturesCutAt24) {
  std::string content;
  for (int i = 0; i < 30; ++i) content += "line " + std::to_string(i) + "\n";
  json plan = base_plan();
  plan["content"] = content;
  plan["capacity_limit"] = 9;
  const auto features = features_of(plan);
  ASSERT_EQ(features.size(), 24u);
  EXPECT_EQ(features.back().first, "line 23");
}

TEST(ReadPlans, ListOrMissingPart) {
  // An empty list is a valid answer with no plans. Only an answer without a list under "data" is
  // an error, so the two cases stay distinct for the user.
  const auto empty = shop::read_plans(200, json{{"data", json::array()}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(), "[]");
  for (const json& answer : {json{{"data", json::object()}}, json::object(), json::array()}) {
    const auto r = shop::read_plans(200, answer);
    ASSERT_FALSE(r);
    EXPECT_EQ(client_error_message(r.error()).message, "原文：HTTP 200：响应没有套餐列表");
  }
  // The 5 in the middle is no plan and is skipped without failing the list. The second plan shows
  // that a one-time price alone is enough to be kept.
  const auto plans = shop::read_plans(200, json{{"data", {base_plan(), 5, json{{"id", 2}, {"name", "B"}, {"onetime_price", 1}}}}});
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[1]["id"], 2);
  EXPECT_EQ(shop::plans_payload(nlohmann::ordered_json::array()).dump(), R"({"plans":[]})");
}

TEST(AccountReply, HeadThenPayloadKeys) {
  nlohmann::ordered_json payload;
  payload["tradeNo"] = "T";
  payload["methods"] = nlohmann::ordered_json::array();
  // The fixed head comes first and the payload keys follow in the order they were added, which
  // needs the ordered JSON type; the plain one sorts its keys.
  EXPECT_EQ(account_reply(false, true, "尚未登录。", payload).dump(),
            R"({"ok":false,"relogin":true,"message":"尚未登录。","tradeNo":"T","methods":[]})");
}

TEST(PlanContent, DeepJsonIsRefusedNotCrashed) {
  // A parser that calls itself for each level could run out of stack on 100000 open brackets, so
  // input nested this deeply has to be turned away as a normal failure.
  const std::string deep(100000, '[');
  EXPECT_FALSE(shop::parse_plan_content(deep));
  EXPECT_FALSE(parse_answer_json(deep));
  // Brackets inside a string are text and must not count as nesting.
  EXPECT_TRUE(parse_answer_json(R"({"a":"[[[["})"));
}

}  // namespace
}  // namespace vorla
