/*
 * Feeds hand-written subscriptions to the node list functions and compares the results with exact
 * expected values. The tables run row by row, with the row's name in the trace so that a failure
 * names its input. Subscriptions go in as plain YAML and in base64 form, for which a small local
 * encoder wraps the same text, so both forms must yield equal nodes. The JSON and mapping lookup
 * tests build their input directly and depend on no other test.
 */
#include "client/nodes.hpp"

#include <gtest/gtest.h>

#include "subscription_text.hpp"

namespace vorla::nodes {
namespace {

// Takes three bytes at a time as a 24-bit number and cuts it into four 6-bit digits. For "a", n is
// 1 and v is 0x610000, which gives digits 24 and 16, then padding: "YQ==". Empty text gives an
// empty string.
std::string base64(const std::string& text) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, text.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // The cast matters for the Chinese names: where char is signed, a UTF-8 byte would
      // sign-extend and overwrite the bytes already shifted in. Absent bytes count as zero so the
      // shifts below stay the same.
      v = v << 8 | (k < n ? static_cast<unsigned char>(text[i + k]) : 0u);
    }
    // n input bytes fill n + 1 digits; the remaining places become '='.
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

TEST(RegionOf, TableOrderDecides) {
  struct Row {
    const char* name;
    const char* want;
  };
  // Some names fit more than one region: "印度尼西亚" also contains "印度" but must give "id". A Latin
  // code may be followed by a digit but not by further letters, so "HK02" is "hk" while "hkx" and
  // "JPN 01" are "other".
  const Row rows[] = {
      {"香港 日本 专线", "hk"},
      {"印度尼西亚 01", "id"},
      {"印度 孟买", "in"},
      {"🇯🇵 Premium", "jp"},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA 01", "de"},
      {"Tokyo-JP02", "jp"},
      {"Japan", "jp"},
      {"JPN 01", "other"},
      {"HK02", "hk"},
      {"hkx", "other"},
      {"usa", "us"},
      {"us2", "us"},
      {"LA 01", "us"},
      {"老挝 01", "la"},
      {"Laos-1", "la"},
      {"澳門", "mo"},
      {"Macau", "mo"},
      {"UK London", "gb"},
      {"马来西亚", "my"},
      {"Relay in Tokyo", "in"},
      {"东京 in", "jp"},
      {"中國", "cn"},
      {"香港", "hk"},
      {"Oman", "om"},
      {"剩余流量：100 GB", "gb"},
      {"Premium 01", "other"},
      {"", "other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(region_of(row.name), row.want);
  }
}

TEST(ReadNodeList, NodesTagsAndIds) {
  using Nodes = std::vector<NodeEntry>;
  const std::string unreadable = "订阅内容无法解析。";
  // HK 01 is tagged 香港 although 节点选择 lists it earlier, and JP 01, found just in 节点选择 and PROXY,
  // falls back to its trimmed type. GLOBAL does count as a tag, so US 01 gets it instead of vmess.
  // SG 01 has neither group nor type, hence an empty tag.
  const std::string tagged_groups =
      "proxies:\n"
      "  - {name: HK 01, type: ss}\n"
      "  - {name: JP 01, type: ' Trojan '}\n"
      "  - {name: US 01, type: vmess}\n"
      "  - {name: ' SG 01 '}\n"
      "proxy-groups:\n"
      "  - {name: 节点选择, proxies: [HK 01, JP 01, US 01]}\n"
      "  - {name: 全部节点, proxies: [US 01]}\n"
      "  - {name: PROXY, proxies: [JP 01]}\n"
      "  - {name: 空组}\n"
      "  - {name: 香港, proxies: [HK 01]}\n"
      "  - {name: GLOBAL, proxies: [US 01]}\n";
  struct Row {
    const char* name;
    std::string content;
    std::optional<Nodes> want;  // none: refused with the unreadable text
  };
  // A missing "proxies" key is an empty list, but a "proxies" of the wrong kind is refused.
  // Repeats are counted after trimming and per name: ' HK 01' is the third HK 01, so its id ends
  // in "#3" while its name stays plain.
  const Row rows[] = {
      {"no proxies key", "rules: []\n", Nodes{}},
      {"proxies is a mapping", "proxies: {name: a}\n", std::nullopt},
      {"blank", " \n\t", std::nullopt},
      {"not YAML", "proxies: [", std::nullopt},
      {"a sequence", "- a\n", std::nullopt},
      {"groups decide the tag", tagged_groups,
       Nodes{{"HK 01", "HK 01", "香港", "hk"},
             {"JP 01", "JP 01", "Trojan", "jp"},
             {"US 01", "US 01", "GLOBAL", "us"},
             {"SG 01", "SG 01", "", "sg"}}},
      {"built-in outbounds and unusable items are skipped",
       "proxies:\n  - {name: d, type: DIRECT}\n  - {name: r, type: Reject}\n  - {name: p, type: "
       "pass}\n"
       "  - {name: b, type: BLOCK}\n  - {name: 1, type: ss}\n  - {name: '  '}\n  - text\n  - [x]\n"
       "  - !x {name: tagged, type: !t ss}\n",
       Nodes{{"tagged", "tagged", "ss", "other"}}},
      {"repeated names get their positions",
       "proxies:\n  - {name: HK 01}\n  - {name: X}\n  - {name: HK 01}\n  - {name: ' HK 01'}\n",
       Nodes{{"HK 01", "HK 01", "", "hk"},
             {"X", "X", "", "other"},
             {"HK 01#2", "HK 01", "", "hk"},
             {"HK 01#3", "HK 01", "", "hk"}}},
      {"a tagged document is looked through", "!doc\nproxies: [{name: a}]\n",
       Nodes{{"a", "a", "", "other"}}},
      {"base64 form", base64(tagged_groups),
       Nodes{{"HK 01", "HK 01", "香港", "hk"},
             {"JP 01", "JP 01", "Trojan", "jp"},
             {"US 01", "US 01", "GLOBAL", "us"},
             {"SG 01", "SG 01", "", "sg"}}},
      {"base64 of something else", base64("just some text that is long"), std::nullopt},
      {"duplicate keys", "proxies: [{name: a}]\nproxies: []\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<std::vector<NodeEntry>, std::string> got = read_node_list(row.content);
    if (!row.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), unreadable);
      // A refused result holds no list, so the comparison below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *row.want);
  }
}

TEST(ReadNodeList, TenThousandNodes) {
  Result<std::vector<NodeEntry>, std::string> got =
      read_node_list(fixtures::big_subscription(10000));
  ASSERT_TRUE(got) << got.error();
  // Must stop the test on a mismatch, because the index 9999 below relies on this size.
  ASSERT_EQ(got->size(), 10000u);
  EXPECT_EQ((*got)[0], (NodeEntry{fixtures::big_subscription_node(0),
                                  fixtures::big_subscription_node(0), "香港节点", "hk"}));
  EXPECT_EQ((*got)[9999].tag, "台湾节点");
  EXPECT_EQ((*got)[9999].region, "tw");
}

// Comparing the dumped text, not parsed values, pins the key order; an empty node list must still
// appear as [].
TEST(NodeListJson, KeysInTheirOrder) {
  NodeListReply reply{true, false, "", {{"a#1", "a", "香港", "hk"}}};
  EXPECT_EQ(
      node_list_json(reply).dump(),
      R"({"ok":true,"relogin":false,"message":"","nodes":[{"id":"a#1","name":"a","tag":"香港","region":"hk"}]})");
  EXPECT_EQ(node_list_json(NodeListReply{false, true, "尚未登录。", {}}).dump(),
            R"({"ok":false,"relogin":true,"message":"尚未登录。","nodes":[]})");
}

// Quoted spaces survive here, unlike in node names. A number, a sequence, a null and an absent key
// all give nullopt, so a caller can't tell them apart.
TEST(MappingText, TextsOnlyTagsLookedThrough) {
  Result<yaml::Node, yaml::ParseError> doc = yaml::parse("a: ' x '\nb: 1\nc: !t y\nd: [z]\ne: ~\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(mapping_text(*doc, "a"), " x ");
  EXPECT_EQ(mapping_text(*doc, "b"), std::nullopt);
  EXPECT_EQ(mapping_text(*doc, "c"), "y");
  EXPECT_EQ(mapping_text(*doc, "d"), std::nullopt);
  EXPECT_EQ(mapping_text(*doc, "e"), std::nullopt);
  EXPECT_EQ(mapping_text(*doc, "missing"), std::nullopt);
}

}  // namespace
}  // namespace vorla::nodes
