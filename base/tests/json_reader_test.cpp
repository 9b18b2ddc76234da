// The JSON reader: what every rule set refuses, and what the rules change.
#include "base/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorla {
namespace {

using nlohmann::json;

// Arrays nested to the given depth: nested(2) is "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, Table) {
  // The rule sets differ in what a repeated key does: strict refuses the text, catalogue keeps the
  // key with a discarded value, answers takes the last value. Only answers skips a leading byte
  // order mark, and just one.
  const JsonRules strict{};
  const JsonRules catalogue{.duplicate_key = DuplicateKey::MarkUnusable};
  const JsonRules answers{.duplicate_key = DuplicateKey::LastWins, .skip_byte_order_mark = true};
  // Objects count as levels like arrays: "[[]]" has two and passes, while an array holding an
  // object holding an array has three and is refused.
  const JsonRules shallow{.max_depth = 2};
  struct Row {
    const char* name;
    // Texts with a NUL inside are built with an explicit length, because a string made from the
    // bare literal would end at the first NUL.
    std::string text;
    // Refers to the rule sets above, which therefore must outlive the table.
    const JsonRules& rules;
    std::optional<json> value;  // none: refused
  } rows[] = {
      {"object", R"({"a":[1,-2,3.5,"x",true,null]})", strict,
       json{{"a", {1, -2, 3.5, "x", true, nullptr}}}},
      {"white space around", " \t\r\n{} \n", strict, json::object()},
      {"scalar at the top", "\"x\"", strict, json("x")},
      {"text after the value", "{} x", strict, std::nullopt},
      // nlohmann takes a NUL for the end of its input: what follows one must not vanish.
      {"NUL then more text", std::string("{}\0{\"a\":1}", 9), answers, std::nullopt},
      {"trailing NUL", std::string("[1]\0", 4), strict, std::nullopt},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), answers, std::nullopt},
      {"second value", "{}{}", answers, std::nullopt},
      {"comment", "{} // c", answers, std::nullopt},
      {"trailing comma", "[1,]", answers, std::nullopt},
      {"empty text", "", answers, std::nullopt},
      {"invalid utf8 in a string", "[\"\xff\"]", answers, std::nullopt},
      {"lone surrogate escape", R"(["\ud800"])", answers, std::nullopt},
      {"byte order mark refused", "\xEF\xBB\xBF{}", strict, std::nullopt},
      {"byte order mark skipped", "\xEF\xBB\xBF{}", answers, json::object()},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", answers, std::nullopt},
      {"duplicate refused", R"({"a":1,"b":2,"a":3})", strict, std::nullopt},
      {"duplicate refused when nested", R"([{"a":{"k":1,"k":1}}])", strict, std::nullopt},
      {"duplicate marked unusable", R"({"a":1,"b":2,"a":{"x":[1]}})", catalogue,
       json{{"a", json(json::value_t::discarded)}, {"b", 2}}},
      {"duplicate of a duplicate stays unusable", R"({"a":1,"a":2,"a":3})", catalogue,
       json{{"a", json(json::value_t::discarded)}}},
      {"duplicate last wins", R"({"a":1,"a":{"b":2}})", answers, json{{"a", {{"b", 2}}}}},
      {"at the depth limit", nested(kMaxJsonDepth), strict, json::parse(nested(kMaxJsonDepth))},
      {"past the depth limit", nested(kMaxJsonDepth + 1), answers, std::nullopt},
      {"far past the depth limit", nested(100000), answers, std::nullopt},
      {"depth is a rule", "[[]]", shallow, json::array({json::array()})},
      {"past a smaller limit", R"([{"a":[]}])", shallow, std::nullopt},
  };
  // Rows meant to be refused are done once both sides are found empty; the others go on to compare
  // values.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<json> got = parse_json(row.text, row.rules);
    ASSERT_EQ(got.has_value(), row.value.has_value());
    if (!got) continue;
    // A discarded value never compares equal, not even to itself: compare the dumps of the rest.
    if (got->is_object() && got->contains("a") && (*got)["a"].is_discarded()) {
      // Both sides must have the key marked as discarded. It is then erased from copies, since the
      // parsed value and the row are const, and what remains is compared as usual. That way a lost
      // or altered neighbour such as "b" still fails the row.
      EXPECT_TRUE((*row.value)["a"].is_discarded());
      json rest = *got, want = *row.value;
      rest.erase("a");
      want.erase("a");
      EXPECT_EQ(rest, want);
      continue;
    }
    EXPECT_EQ(*got, *row.value);
  }
  // Integers stay integers, with their sign kind; a fraction or an exponent makes a float.
  const std::optional<json> numbers = parse_json("[18446744073709551615,-9223372036854775808,1e2,1.0]");
  ASSERT_TRUE(numbers);
  EXPECT_TRUE((*numbers)[0].is_number_unsigned());
  // nlohmann answers true here for unsigned numbers as well; the minus sign is what rules those
  // out for this element.
  EXPECT_TRUE((*numbers)[1].is_number_integer());
  EXPECT_TRUE((*numbers)[2].is_number_float());
  EXPECT_TRUE((*numbers)[3].is_number_float());
}

}  // namespace
}  // namespace vorla
