/*
 * Tests that YAML text survives being parsed into a Node tree and written out again, that broken
 * or oversized input is refused with the right ParseErrorKind, and that edits to a mapping keep
 * its order rules. round_trip joins parse and emit into one string, and expect_same_tree walks two
 * trees side by side, so a row can be compared both as text and by value. The emit tests start
 * from the other end: they build a Node by hand, write it and, where that should work, read it
 * back. The tests share no state.
 */
#include "client/yaml.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorla::yaml {
namespace {

// Errors come back as text instead of failing here, so the caller's comparison shows the reason
// next to the expected output. Both results are checked before they are dereferenced.
std::string round_trip(const std::string& text) {
  Result<Node, ParseError> parsed = parse(text);
  if (!parsed) return "parse error: " + describe(parsed.error());
  Result<std::string, std::string> out = emit(*parsed);
  if (!out) return "emit error: " + out.error();
  return *out;
}

// The same values of the same kinds, in the same order, tags and all.
void expect_same_tree(const Node& a, const Node& b, const std::string& at = "") {
  // Traces nest with the recursion, so a failure deep in the tree prints the path that leads to
  // it.
  SCOPED_TRACE(at);
  ASSERT_EQ(a.kind(), b.kind());
  EXPECT_EQ(a.tag(), b.tag());
  EXPECT_EQ(a.scalar(), b.scalar());
  // A fatal check, because the loop below indexes both trees by the size of the first. It ends
  // only this call; the callers go on with their remaining children.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.is_mapping()) {
      // Keys are compared as full nodes, not just by their text, so a number 1 and a quoted '1'
      // count as different keys.
      expect_same_tree(a.key(i), b.key(i), at + "/key" + std::to_string(i));
      expect_same_tree(a.value(i), b.value(i), at + "/" + a.key(i).scalar());
    } else {
      expect_same_tree(a.item(i), b.item(i), at + "/" + std::to_string(i));
    }
  }
}

TEST(YamlRoundTrip, KeepsEveryValueAndItsType) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // Quoting is part of the value's type: 123 must stay a number and "123" a text, so plain and
  // quoted scalars keep their style. Layout is not kept: block and multi-line scalars become one
  // double-quoted line, and non-empty flow collections become indented blocks. Anchors, aliases
  // and merge keys are resolved while parsing, so the output holds the copied values in full.
  const Row rows[] = {
      {"plain number stays a number", "k: 123\n", "k: 123\n"},
      {"core tag on a plain scalar with a tab", "k: !!int p\t-\n", "k: !!int \"p\\t-\"\n"},
      {"core tag on a multi-line plain scalar", "k: !!bool a\n\n  b\n", "k: !!bool \"a\\nb\"\n"},
      {"quoted number stays a text", "k: \"123\"\n", "k: \"123\"\n"},
      {"single-quoted true stays a text", "k: 'true'\n", "k: 'true'\n"},
      {"quoted null", "k: \"null\"\n", "k: \"null\"\n"},
      {"quoted yes", "k: 'yes'\n", "k: 'yes'\n"},
      {"quoted hex", "k: \"0x1F\"\n", "k: \"0x1F\"\n"},
      {"plain yes stays plain", "k: yes\n", "k: yes\n"},
      {"plain hex stays plain", "k: 0x1F\n", "k: 0x1F\n"},
      {"tilde", "k: ~\n", "k: ~\n"},
      {"empty value", "k:\n", "k:\n"},
      {"chinese and flags", "节点: 🇭🇰 香港 01\n", "节点: 🇭🇰 香港 01\n"},
      {"literal block", "k: |\n  a\n  b\n", "k: \"a\\nb\\n\"\n"},
      {"folded block", "k: >-\n  a\n  b\n", "k: \"a b\"\n"},
      {"multi-line plain", "k: a\n  b\n\n  c\n", "k: \"a b\\nc\"\n"},
      {"single quote inside", "k: 'it''s'\n", "k: 'it''s'\n"},
      {"escapes", "k: \"tab\\there\\u2028\\x01\\u00e9\"\n", "k: \"tab\\there\\L\\x01é\"\n"},
      {"nul", "k: \"a\\0b\"\n", "k: \"a\\0b\"\n"},
      {"line break in single quotes", "k: 'a\n\n  b'\n", "k: \"a\\nb\"\n"},
      {"core tag", "k: !!str 123\n", "k: !!str 123\n"},
      {"local tag", "k: !custom x\n", "k: !custom x\n"},
      {"verbatim tag", "k: !<tag:example.com,2024:x> y\n", "k: !<tag:example.com,2024:x> y\n"},
      // "#" and a control byte escaped in the suffix come back escaped in the verbatim form.
      {"escaped bytes in a core tag", "!!f~!112%231111%110!\n",
       "!<tag:yaml.org,2002:f~!112%231111%110!>\n"},
      {"escaped \"#\" in a local tag", "!ff%2311\n", "!<!ff%2311>\n"},
      {"non-specific tag", "k: ! 12\n", "k: ! 12\n"},
      {"tag on an empty value", "k: !!str\n", "k: !!str\n"},
      {"tagged mapping", "k: !m {a: 1}\n", "k: !m\n  a: 1\n"},
      {"flow collections", "k: {a: [1, 'x', {b: c}], d: [], e: {}}\n",
       "k:\n  a:\n    - 1\n    - 'x'\n    - b: c\n  d: []\n  e: {}\n"},
      {"sequence of sequences", "k: [[1, 2], [3]]\n", "k:\n  - - 1\n    - 2\n  - - 3\n"},
      {"tagged item", "- !t {a: 1}\n- !!str\n", "- !t\n  a: 1\n- !!str\n"},
      {"quoted keys", "\"123\": a\n'true': b\n\"a: b\": c\n",
       "\"123\": a\n'true': b\n\"a: b\": c\n"},
      {"empty key", "? \n: v\n", "?\n: v\n"},
      {"document markers", "--- \na: 1\n...\n", "a: 1\n"},
      {"document tag", "--- !doc\na: 1\n", "--- !doc\na: 1\n"},
      {"marker-like texts", "k: '---'\n'...': x\n", "k: '---'\n'...': x\n"},
      {"anchor and alias are copies", "a: &x {p: 1}\nb: *x\n", "a:\n  p: 1\nb:\n  p: 1\n"},
      {"merge: own keys win, merged ones take its place",
       "base: &b {x: 1, y: 2}\nm:\n  y: 3\n  <<: *b\n  z: 4\n",
       "base:\n  x: 1\n  y: 2\nm:\n  y: 3\n  x: 1\n  z: 4\n"},
      {"merge list: earlier source wins", "a: &a {x: 1}\nb: &b {x: 2, y: 2}\nc:\n  <<: [*a, *b]\n",
       "a:\n  x: 1\nb:\n  x: 2\n  y: 2\nc:\n  x: 1\n  y: 2\n"},
      {"quoted merge key is a key", "m:\n  \"<<\": 1\n", "m:\n  \"<<\": 1\n"},
      {"number and text keys differ", "1: a\n'1': b\n", "1: a\n'1': b\n"},
      {"empty document", "", ""},
      {"empty mapping", "{}\n", "{}\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = round_trip(row.text);
    EXPECT_EQ(out, row.want);
    // What was written reads back as what was read.
    Result<Node, ParseError> first = parse(row.text);
    Result<Node, ParseError> again = parse(out);
    // Both results must hold a tree before they are dereferenced. The comparison after it catches
    // a change of type or tag that the expected text alone might hide.
    ASSERT_TRUE(first && again);
    expect_same_tree(*again, *first);
    // The first trip brings the text into one fixed form, and that form must then be stable: a
    // folded block becomes "a b" in double quotes and stays so.
    EXPECT_EQ(round_trip(out), out) << "a second trip changes nothing";
  }
}

TEST(YamlRoundTrip, KindsSeenThroughTags) {
  Result<Node, ParseError> doc = parse(
      "a: 1\nb: '1'\nc: ~\nd: true\ne: !!str 1\nf: !!int '1'\ng: !x 1\nh: ! 1\ni: !x [1]\nj: |\n  "
      "t\n");
  ASSERT_TRUE(doc);
  struct Row {
    const char* key;
    Kind kind;
    bool tagged;
  };
  // A core tag decides the kind and then no longer counts as a tag: !!str 1 is a text and !!int
  // '1' a number, both untagged. A local tag such as !x leaves the kind as it would be without it
  // and is reported by is_tagged. The lone "!" makes a plain 1 a text.
  const Row rows[] = {{"a", Kind::Number, false},  {"b", Kind::Text, false},
                      {"c", Kind::Null, false},    {"d", Kind::Bool, false},
                      {"e", Kind::Text, false},    {"f", Kind::Number, false},
                      {"g", Kind::Number, true},   {"h", Kind::Text, false},
                      {"i", Kind::Sequence, true}, {"j", Kind::Text, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const Node* v = doc->find(row.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->kind(), row.kind);
    EXPECT_EQ(v->is_tagged(), row.tagged);
  }
}

TEST(YamlEmit, OurTextsReadBackAsTexts) {
  struct Row {
    const char* name;
    std::string value;
    std::string want;
  };
  // A text stays plain only if it would be read back as that text. Words such as yes, on and y,
  // and forms such as 1_000 and 1:20, are quoted because YAML 1.1 readers take them for booleans
  // and numbers. Signs like "*" or "-" matter by position: "time.*.com" and "-x" stay plain, while
  // a lone "*" or "-" needs quotes.
  const Row rows[] = {
      {"word", "strict", "strict"},
      {"chinese", "节点选择", "节点选择"},
      {"suffix pattern", "+.lan", "+.lan"},
      {"inner star", "time.*.com", "time.*.com"},
      {"url", "tcp://any:53", "tcp://any:53"},
      {"dash word", "-x", "-x"},
      {"number", "123", "\"123\""},
      {"address", "127.0.0.1", "\"127.0.0.1\""},
      {"ipv6 range", "2a0a:f280:203::/48", "\"2a0a:f280:203::/48\""},
      {"true", "true", "\"true\""},
      {"null", "null", "\"null\""},
      {"yes", "yes", "\"yes\""},
      {"upper no", "NO", "\"NO\""},
      {"on", "on", "\"on\""},
      {"y", "y", "\"y\""},
      {"hex", "0x1F", "\"0x1F\""},
      {"underscored", "1_000", "\"1_000\""},
      {"sexagesimal", "1:20", "\"1:20\""},
      {"fraction", ".5", "\".5\""},
      {"negative", "-1", "\"-1\""},
      {"infinity", ".inf", "\".inf\""},
      {"empty", "", "\"\""},
      {"tilde", "~", "\"~\""},
      {"merge key", "<<", "\"<<\""},
      {"value key", "=", "\"=\""},
      {"alias indicator", "*", "\"*\""},
      {"lone dash", "-", "\"-\""},
      {"colon space", "a: b", "\"a: b\""},
      {"trailing colon", "a:", "\"a:\""},
      {"space hash", "a #b", "\"a #b\""},
      {"hash", "#x", "\"#x\""},
      {"leading space", " a", "\" a\""},
      {"trailing space", "a ", "\"a \""},
      {"document marker", "---", "\"---\""},
      {"line break", "a\nb", "\"a\\nb\""},
      {"tab", "a\tb", "\"a\\tb\""},
      {"quotes and backslash inside", "say \"\\\"", "say \"\\\""},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a",
       "\"\\uFEFFa\""},
      {"next line", "a\xC2\x85", "\"a\\N\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Node doc = Node::mapping();
    doc.set("k", Node::text(row.value));
    Result<std::string, std::string> out = emit(doc);
    ASSERT_TRUE(out) << out.error();
    // Control characters are written as escapes, so the value stays on one line and the output is
    // exactly one "k: ..." line.
    EXPECT_EQ(*out, "k: " + row.want + "\n");
    Result<Node, ParseError> back = parse(*out);
    ASSERT_TRUE(back);
    const std::string* text = back->find("k")->as_text();
    ASSERT_NE(text, nullptr);
    // Reading back is the real requirement: a missing pair of quotes would turn "123" into a
    // number even if the digits looked right.
    EXPECT_EQ(*text, row.value);
  }
}

TEST(YamlEmit, RefusesWhatCannotBeWritten) {
  Node bad_text = Node::mapping();
  // The byte FF is never part of valid UTF-8, so there is no way to write this text; emit returns
  // an error instead of broken output.
  bad_text.set("k", Node::text("\xFF"));
  EXPECT_FALSE(emit(bad_text));
  Node bad_key = Node::mapping();
  // append takes a node as the key, so a sequence can get in here, although parse refuses such
  // keys with CollectionKey. emit has to refuse it as well.
  bad_key.append(Node::sequence(), Node::text("v"));
  EXPECT_FALSE(emit(bad_key));
}

TEST(YamlEmit, LongKeysAreWrittenExplicitly) {
  // YAML limits a key written as "key: value" to 1024 characters. At 1200 the key needs the
  // explicit form, with "? " before it and the value on a line of its own.
  const std::string key(1200, 'k');
  Node doc = Node::mapping();
  doc.append(Node::text(key), Node::text("v"));
  Result<std::string, std::string> out = emit(doc);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "? " + key + "\n: v\n");
  Limits roomy;
  // The default limit refuses a key of 1025 bytes, as the table of broken documents shows, so
  // reading this one back needs a higher limit.
  roomy.max_key_bytes = 2000;
  Result<Node, ParseError> back = parse(*out, roomy);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->find(key)->as_text(), "v");
}

TEST(YamlParse, RefusesHostileAndBrokenDocuments) {
  // Gives depth opening brackets followed by as many closing ones: nested(3) is "[[[]]]".
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // Each of the eight lines from b to i refers ten times to the line before it. The ten scalars
    // of a thus grow to 10 * 10^8 = 10^9 when aliases are copied, from a text of a few hundred
    // bytes, so the size must be limited during expansion and not just on the input.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  struct Row {
    const char* name;
    std::string text;
    ParseErrorKind want;
  };
  // Most limits are tested one step beyond the edge, such as 1025 key bytes or 2^20 + 1 scalar
  // bytes. Depth counts through aliases: 100 levels copied into further brackets add up. Duplicate
  // keys are compared by value, so 1 and 0x1 clash, as do ~ and null.
  const Row rows[] = {
      {"unclosed flow", "a: [1\n", ParseErrorKind::Syntax},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", ParseErrorKind::Syntax},
      {"not UTF-8", "a: \xFF\n", ParseErrorKind::Syntax},
      {"two documents", "a: 1\n---\nb: 2\n", ParseErrorKind::MultipleDocuments},
      {"too deep", nested(129), ParseErrorKind::TooDeep},
      {"alias nests too deep",
       "a: &a " + nested(100) +
           "\nb: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n",
       ParseErrorKind::TooDeep},
      {"huge scalar", "a: " + std::string((1u << 20) + 1, 'x') + "\n",
       ParseErrorKind::ScalarTooLarge},
      {"huge key", "? " + std::string(1025, 'k') + "\n: 1\n", ParseErrorKind::KeyTooLong},
      {"sequence key", "? [a]\n: 1\n", ParseErrorKind::CollectionKey},
      {"flow mapping key", "{[a]: 1}\n", ParseErrorKind::CollectionKey},
      {"aliased collection key", "a: &x [1]\n*x : 2\n", ParseErrorKind::CollectionKey},
      {"duplicate key", "a: 1\na: 2\n", ParseErrorKind::DuplicateKey},
      {"duplicate in other quoting", "a: 1\n'a': 2\n", ParseErrorKind::DuplicateKey},
      {"duplicate number", "1: a\n0x1: b\n", ParseErrorKind::DuplicateKey},
      {"duplicate null", "~: a\nnull: b\n", ParseErrorKind::DuplicateKey},
      {"duplicate in a large mapping",
       [] {
         std::string t;
         // Forty different keys come first, and then k7 again in quotes, so the duplicate has to
         // be found in a mapping that is no longer small and despite the other quoting.
         for (int i = 0; i < 40; ++i) t += "k" + std::to_string(i) + ": 1\n";
         return t + "\"k7\": 2\n";
       }(),
       ParseErrorKind::DuplicateKey},
      {"two merge keys", "a: &a {x: 1}\nb:\n  <<: *a\n  <<: *a\n", ParseErrorKind::DuplicateKey},
      {"undefined alias", "a: *x\n", ParseErrorKind::UndefinedAlias},
      {"alias to itself", "a: &x [*x]\n", ParseErrorKind::UndefinedAlias},
      {"merge of a text", "<<: 1\n", ParseErrorKind::BadMerge},
      {"merge list with a text", "a: &a {x: 1}\nb:\n  <<: [*a, 1]\n", ParseErrorKind::BadMerge},
      {"alias bomb", laughs, ParseErrorKind::TooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<Node, ParseError> parsed = parse(row.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, row.want) << describe(parsed.error());
  }
  Limits small;
  // The document is valid and has 13 bytes, so the input limit of 8 is the sole reason to refuse
  // it.
  small.max_input_bytes = 8;
  Result<Node, ParseError> big = parse("a: 123456789\n", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ParseErrorKind::TooLarge);
}

TEST(YamlParse, ErrorsSayWhere) {
  Result<Node, ParseError> parsed = parse("a: 1\nb:\n  c: 1\n  c: 2\n");
  ASSERT_FALSE(parsed);
  // Line and column count from 1 and point at the second "c", the key that repeats, not at the
  // first one or at the mapping.
  EXPECT_EQ(describe(parsed.error()), "DuplicateKey at line 4, column 3: key \"c\"");
  std::set<std::string_view> names;
  // A set drops repeats, so equal sizes prove that no two error kinds share a name.
  for (ParseErrorKind k : kAllParseErrorKinds) names.insert(to_text(k));
  EXPECT_EQ(names.size(), kAllParseErrorKinds.size());
}

TEST(YamlMapping, SetRemoveAndEnsureKeepTheOrderRules) {
  Result<Node, ParseError> parsed = parse("a: 1\nb: 2\nc: 3\nd: text\ne: !t {x: 1}\nf: {y: 2}\n");
  ASSERT_TRUE(parsed);
  Node m = *parsed;
  // Joins the keys in their stored order. Each key is a single letter, so the result reads as the
  // order itself.
  const auto keys = [&] {
    std::string out;
    for (std::size_t i = 0; i < m.size(); ++i) out += m.key(i).scalar();
    return out;
  };
  m.set("b", Node::text("new"));
  EXPECT_EQ(keys(), "abcdef") << "an existing key keeps its place";
  EXPECT_EQ(*m.find("b")->as_text(), "new");
  m.set("g", Node::integer(7));
  EXPECT_EQ(keys(), "abcdefg") << "a new key goes to the end";
  EXPECT_TRUE(m.remove("b"));
  // Removal fills the gap with the last key instead of shifting the rest: "abcdefg" without b
  // becomes "agcdef". Code that removes keys while it walks by index must look at the same place
  // again.
  EXPECT_EQ(keys(), "agcdef") << "the last key moves into the removed place";
  EXPECT_TRUE(m.remove("f"));
  EXPECT_EQ(keys(), "agcde") << "removing the last key moves nothing";
  // Removing a key that is not there changes nothing and returns false.
  EXPECT_FALSE(m.remove("zz"));

  // The returned mapping belongs to m, so setting a key on it changes m directly, as the emitted
  // text at the end shows.
  m.ensure_mapping("d").set("in", Node::boolean(true));
  EXPECT_EQ(keys(), "agcde") << "a text is replaced in place";
  EXPECT_TRUE(m.find("d")->is_mapping());
  // The old content {x: 1} and its tag !t are gone: the entry is replaced by an empty mapping, at
  // the same place.
  EXPECT_EQ(m.ensure_mapping("e").size(), 0u) << "a tagged mapping counts as no mapping";
  m.ensure_mapping("h");
  EXPECT_EQ(keys(), "agcdeh");
  Result<std::string, std::string> out = emit(m);
  ASSERT_TRUE(out);
  // The emitted text confirms the edits together: g sits where b was, d holds the new mapping, and
  // e and h are written as {} because they are empty.
  EXPECT_EQ(*out, "a: 1\ng: 7\nc: 3\nd:\n  in: true\ne: {}\nh: {}\n");
}

}  // namespace
}  // namespace vorla::yaml
