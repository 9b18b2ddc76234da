/*
 * Checks the strict record reader and the two JSON writers. A RecordShape lists the fields with
 * type and whether they are required, and parse_record either returns a record that fits it or
 * nothing at all, with no partial result. Values are then fetched by field name, and absent
 * optional fields read as zero, false or empty. The writers are held to exact text, since key
 * order and layout are part of what they promise.
 */
#include "client/json_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/json_reader.hpp"
#include "client/json_write.hpp"

namespace vorla::json_record {
namespace {

const RecordShape& inner_shape() {
  // Static, because shape() below stores a pointer to this object in its record list field, so it
  // has to outlive every use of that shape.
  static const RecordShape s{{{"id", FieldType::I64, true}, {"day", FieldType::Text, true}}};
  return s;
}

// One field of every type; "t" and "n" required, the rest optional.
const RecordShape& shape() {
  // The order matters as well as the names: a record written as a JSON array is matched to these
  // fields by position, so moving a field changes what such an array means.
  static const RecordShape s{{
      {"t", FieldType::Text, true},
      {"n", FieldType::U32, true},
      {"b", FieldType::Bool, false},
      {"u", FieldType::U64, false},
      {"i", FieldType::I64, false},
      {"l", FieldType::I64List, false},
      {"r", FieldType::RecordList, false, &inner_shape()},
  }};
  return s;
}

TEST(StrictRecordReader, AcceptsAndRefuses) {
  // The array form may leave out trailing optional fields but not required ones, and eight
  // elements are too many for the seven fields. Unknown keys are skipped, yet a repeated key is
  // refused even when unknown. An integer must be written as one: 1.0 and 1e2 are refused although
  // their values are whole, while -0 is accepted as zero.
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"minimal object", R"({"t":"x","n":1})", true},
      {"every field",
       R"({"t":"x","n":1,"b":true,"u":18446744073709551615,"i":-9223372036854775808,)"
       R"("l":[1,-2],"r":[{"id":1,"day":"d"},[2,"e"]]})",
       true},
      {"unknown keys ignored, even null", R"({"t":"x","n":1,"zz":null,"yy":{"a":[1]}})", true},
      {"white space after the value", "{\"t\":\"x\",\"n\":1} \n\t\r", true},
      {"array form", R"(["x",1,false])", true},
      {"array form, trailing optionals left out", R"(["x",1])", true},
      {"array form, too short", R"(["x"])", false},
      {"array form, too long", R"(["x",1,false,0,0,[],[],"extra"])", false},
      {"array form, wrong type in place", R"([1,"x"])", false},
      {"missing required", R"({"t":"x"})", false},
      {"duplicate known key", R"({"t":"x","n":1,"t":"y"})", false},
      {"duplicate unknown key", R"({"t":"x","n":1,"q":1,"q":1})", false},
      {"duplicate key nested", R"({"t":"x","n":1,"r":[{"id":1,"day":"d","id":2}]})", false},
      {"null for text", R"({"t":null,"n":1})", false},
      {"null for optional", R"({"t":"x","n":1,"b":null})", false},
      {"number for text", R"({"t":1,"n":1})", false},
      {"text for number", R"({"t":"x","n":"1"})", false},
      {"float for integer", R"({"t":"x","n":1.0})", false},
      {"exponent for integer", R"({"t":"x","n":1e2})", false},
      {"u32 upper bound", R"({"t":"x","n":4294967295})", true},
      {"u32 above range", R"({"t":"x","n":4294967296})", false},
      {"u32 negative", R"({"t":"x","n":-1})", false},
      {"minus zero is zero", R"({"t":"x","n":-0})", true},
      {"u64 beyond range", R"({"t":"x","n":1,"u":18446744073709551616})", false},
      {"i64 above range", R"({"t":"x","n":1,"i":9223372036854775808})", false},
      {"bool as number", R"({"t":"x","n":1,"b":1})", false},
      {"list element float", R"({"t":"x","n":1,"l":[1,1.5]})", false},
      {"list element null", R"({"t":"x","n":1,"l":[null]})", false},
      {"nested record missing key", R"({"t":"x","n":1,"r":[{"id":1}]})", false},
      {"text after the value", R"({"t":"x","n":1} x)", false},
      {"second value", R"({"t":"x","n":1}{})", false},
      {"not an object", R"("x")", false},
      {"empty text", "", false},
      {"byte order mark", "\xEF\xBB\xBF{\"t\":\"x\",\"n\":1}", false},
      {"comment", "{\"t\":\"x\",\"n\":1} // c", false},
      {"invalid utf8 in text", "{\"t\":\"\xff\",\"n\":1}", false},
      {"lone surrogate escape", R"({"t":"\ud800","n":1})", false},
      {"trailing comma", R"({"t":"x","n":1,})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_record(row.text, shape()).has_value(), row.ok);
  }
}

TEST(StrictRecordReader, ReadsValuesAndDefaults) {
  // Object keys may come in any order, and one list may mix records in array form and object form.
  auto rec = parse_record(
      R"({"n":7,"t":"中文","i":-3,"l":[5,6],"r":[[9,"a"],{"day":"b","id":10}]})", shape());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->text("t"), "中文");
  EXPECT_EQ(rec->unsigned_integer("n"), 7u);
  // Absent optional fields are not errors: the flag reads as false and the number below as zero.
  EXPECT_FALSE(rec->boolean("b"));
  EXPECT_EQ(rec->unsigned_integer("u"), 0u);
  EXPECT_EQ(rec->integer("i"), -3);
  EXPECT_EQ(rec->integers("l"), (std::vector<std::int64_t>{5, 6}));
  auto inner = rec->records("r");
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].integer("id"), 9);
  EXPECT_EQ(inner[0].text("day"), "a");
  EXPECT_EQ(inner[1].integer("id"), 10);

  auto arr = parse_record(R"(["y",2])", shape());
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->text("t"), "y");
  EXPECT_TRUE(arr->integers("l").empty());
  EXPECT_TRUE(arr->records("r").empty());
}

TEST(StrictRecordReader, DepthLimit) {
  // Builds a record of the given depth: the outer braces are one level and depth - 1 brackets make
  // the rest, so 3 gives [[]] under "deep". The depth must be at least 2, or the key would have no
  // value. The key is unknown to the shape, so the limit has to hold in skipped values too.
  auto nested = [](std::size_t depth) {
    return "{\"t\":\"x\",\"n\":1,\"deep\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  // The record itself is one level; kMaxJsonDepth levels in all are fine, one more is refused.
  EXPECT_TRUE(parse_record(nested(kMaxJsonDepth), shape()));
  EXPECT_FALSE(parse_record(nested(kMaxJsonDepth + 1), shape()));
}

TEST(StrictRecordReader, RecordList) {
  EXPECT_EQ(parse_record_list(R"([{"id":1,"day":"a"},[2,"b"]])", inner_shape())->size(), 2u);
  EXPECT_EQ(parse_record_list("[]", inner_shape())->size(), 0u);
  // One element without a required key refuses the whole list, not just that element.
  EXPECT_FALSE(parse_record_list(R"([{"id":1,"day":"a"},{"id":2}])", inner_shape()));
  EXPECT_FALSE(parse_record_list(R"({"id":1,"day":"a"})", inner_shape()));
}

TEST(JsonWriters, PrettyLayout) {
  // ordered_json keeps the order of insertion. The names are chosen so that sorting would show:
  // a_last would move to the front.
  nlohmann::ordered_json doc;
  doc["v"] = 1;
  doc["z_first"] = "中文 \"q\"\n";
  doc["empty_list"] = nlohmann::ordered_json::array();
  doc["empty_obj"] = nlohmann::ordered_json::object();
  doc["list"] = {7, 8};
  doc["nested"] = {{"id", 1}, {"ok", true}};
  doc["a_last"] = nullptr;
  EXPECT_EQ(to_pretty_json(doc),
            "{\n"
            "  \"v\": 1,\n"
            "  \"z_first\": \"中文 \\\"q\\\"\\n\",\n"
            "  \"empty_list\": [],\n"
            "  \"empty_obj\": {},\n"
            "  \"list\": [\n"
            "    7,\n"
            "    8\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"id\": 1,\n"
            "    \"ok\": true\n"
            "  },\n"
            "  \"a_last\": null\n"
            "}");
  EXPECT_EQ(to_compact_json(doc),
            "{\"v\":1,\"z_first\":\"中文 \\\"q\\\"\\n\",\"empty_list\":[],\"empty_obj\":{},"
            "\"list\":[7,8],\"nested\":{\"id\":1,\"ok\":true},\"a_last\":null}");
}

TEST(JsonWriters, BrokenUtf8NeverThrows) {
  nlohmann::ordered_json doc;
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's default dump throws on it. The writer must
  // put U+FFFD, the bytes EF BF BD, in its place.
  doc["t"] = std::string("a\xff");
  EXPECT_EQ(to_compact_json(doc), "{\"t\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vorla::json_record
