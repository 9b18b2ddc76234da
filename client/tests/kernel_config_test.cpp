/*
 * Checks how a subscription's YAML is turned into the kernel's configuration, how its DNS mode is
 * read back, and how the file is put on disk. write_kernel_config takes the subscription, mode,
 * chosen node, secret and controller address, and gives either the finished text with the group
 * and node to select or one error text. The output is parsed again with yaml-cpp and compared by
 * value, type and key order, so a mistake of the project's own YAML code cannot hide itself. The
 * last tests work in temporary folders and look at file modes, leftovers and failed writes.
 */
#include "client/kernel_config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <regex>
#include <set>

#include "subscription_text.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::kernel_config {
namespace {

using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Holds a letter outside ASCII, so each comparison of the written secret also covers UTF-8 output.
const std::string kSecret = "s3cret-Ö";
const std::string kController = "127.0.0.1:9090";

// Reads a test file from the source tree, so the tests do not depend on the folder they are
// started in.
std::string fixture(const std::string& name) {
  return read_file(std::string(VORLA_SOURCE_DIR) + "/client/tests/data/kernel_config/" + name);
}

// The reading of a second, independent reader (yaml-cpp): a plain scalar by the core schema, a
// quoted one as text, an explicit tag as itself.
std::string type_of(const YAML::Node& n) {
  if (n.IsMap()) return "map";
  if (n.IsSequence()) return "seq";
  // A tag on the null is appended, so nulls with different tags do not pass as one type.
  if (n.IsNull()) return "null" + n.Tag();
  const std::string& tag = n.Tag();
  // yaml-cpp reports "!" for a quoted scalar without a tag and "?" for a plain one. Only the plain
  // one goes on to the patterns below; any other tag is returned unchanged.
  if (tag == "!") return "str";
  if (tag != "?") return tag;
  // The leading empty alternative makes an empty plain scalar a null.
  static const std::regex kNull("|~|null|Null|NULL");
  // Only the core schema's words count, so a plain yes or off is text here.
  static const std::regex kBool("true|True|TRUE|false|False|FALSE");
  static const std::regex kInt("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|"
      "NAN)");
  const std::string& s = n.Scalar();
  if (std::regex_match(s, kNull)) return "null";
  if (std::regex_match(s, kBool)) return "bool";
  // Integers are tried before floats because the float pattern also matches plain digits: 12 fits
  // both and must be reported as int.
  if (std::regex_match(s, kInt)) return "int";
  if (std::regex_match(s, kFloat)) return "float";
  return "str";
}

// "" when both hold the same values of the same types in the same order, else where they part.
std::string difference(const YAML::Node& a, const YAML::Node& b, const std::string& at) {
  if (a.Type() != b.Type()) return at + ": node types differ";
  if (a.IsScalar()) {
    // The text is compared as written, so 1 and 01 differ although both are integers.
    if (a.Scalar() != b.Scalar())
      return at + ": \"" + a.Scalar() + "\" became \"" + b.Scalar() + "\"";
    // Tags alone may differ, since a writer is free to add or drop quotes: 'abc' and abc are both
    // text. But '12' turned into 12 is reported, because a text became an integer.
    if (a.Tag() != b.Tag() && type_of(a) != type_of(b)) {
      return at + ": type " + type_of(a) + " became " + type_of(b);
    }
    return "";
  }
  if (a.IsNull()) return a.Tag() == b.Tag() ? "" : at + ": null tag differs";
  // Equal sizes are also what lets the loops below walk both nodes while testing the end of the
  // first one only.
  if (a.size() != b.size()) return at + ": sizes differ";
  if (a.IsSequence()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto d = difference(a[i], b[i], at + "/" + std::to_string(i)); !d.empty()) return d;
    }
    return "";
  }
  // Both mappings are walked side by side instead of looked up by key, so the same entries in
  // another order count as a difference.
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end(); ++ia, ++ib) {
    // Used for the reported path alone; a key that is no scalar cannot be converted and shows as
    // "?".
    const std::string k = at + "/" + ia->first.as<std::string>("?");
    if (auto d = difference(ia->first, ib->first, k + "(key)"); !d.empty()) return d;
    if (auto d = difference(ia->second, ib->second, k); !d.empty()) return d;
  }
  return "";
}

// The value under a key, or a null node when there is none (yaml-cpp throws on an absent one).
YAML::Node child(const YAML::Node& m, const std::string& key) {
  // The node is const, so looking up an absent key does not insert it. The undefined node returned
  // here is false in a condition and is neither map, sequence nor scalar, which lets callers test
  // it directly.
  if (!m.IsMap() || !m[key]) return YAML::Node(YAML::NodeType::Undefined);
  return m[key];
}

std::vector<std::string> top_keys(const YAML::Node& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.first.as<std::string>());
  return out;
}

// The key order the overlay must give, by the set / swap-remove rules.
std::vector<std::string> expected_order(std::vector<std::string> k) {
  // Setting a key that exists leaves it in its place; a new key goes to the end.
  const auto set = [&](const std::string& key) {
    if (std::find(k.begin(), k.end(), key) == k.end()) k.push_back(key);
  };
  // The ports are set before listeners is removed, so it is the last key at this point, often
  // tproxy-port, that moves into the gap.
  for (const char* key : {"mode", "mixed-port", "port", "socks-port", "redir-port", "tproxy-port"})
    set(key);
  // Swap-remove: the last key takes the slot of the removed one and the list shrinks by one. With
  // [listeners, a, b] the result is [b, a], not [a, b].
  if (auto it = std::find(k.begin(), k.end(), "listeners"); it != k.end()) {
    *it = k.back();
    k.pop_back();
  }
  // These come after the removal, so the new ones among them are appended behind the moved key and
  // never fill the gap.
  for (const char* key : {"allow-lan", "bind-address", "external-controller", "secret", "tun",
                          "geodata-mode", "geo-auto-update", "unified-delay", "tcp-concurrent",
                          "find-process-mode", "sniffer", "dns", "profile"}) {
    set(key);
  }
  return k;
}

// Top-level keys the overlay sets or removes. The subscription test compares every key outside
// this set with its source, so a key newly written by the builder has to be added here as well as
// to expected_order and expect_fixed_settings.
const std::set<std::string> kSetKeys{"mode",
                                     "mixed-port",
                                     "port",
                                     "socks-port",
                                     "redir-port",
                                     "tproxy-port",
                                     "listeners",
                                     "allow-lan",
                                     "bind-address",
                                     "external-controller",
                                     "secret",
                                     "tun",
                                     "geodata-mode",
                                     "geo-auto-update",
                                     "unified-delay",
                                     "tcp-concurrent",
                                     "find-process-mode",
                                     "sniffer",
                                     "dns",
                                     "profile"};

// The expected blocks are written as YAML and compared through difference(), so the order of their
// keys matters too, while flow or block style does not.
const char* const kTunBlock =
    "{enable: true, stack: mixed, device: utun198, auto-route: true, auto-detect-interface: true,"
    " dns-mode: native, dns-hijack: ['any:53', 'tcp://any:53']}";
const char* const kSnifferBlock =
    "{enable: true, parse-pure-ip: true, force-dns-mapping: true, override-destination: false,"
    " sniff: {HTTP: {ports: [80, 443], override-destination: false}, TLS: {ports: [443]}},"
    " skip-domain: ['+.push.apple.com'],"
    " skip-dst-address: ['91.105.192.0/23', '91.108.4.0/22', '91.108.8.0/21', '91.108.16.0/21',"
    " '91.108.56.0/22', '95.161.64.0/20', '149.154.160.0/20', '185.76.151.0/24',"
    " '2001:67c:4e8::/48', '2001:b28:f23c::/47', '2001:b28:f23f::/48', '2a0a:f280:203::/48']}";
// The order counts: entries missing from the subscription's own filter are appended in this
// sequence.
const std::vector<std::string> kFixedFilter{"*",          "+.lan",     "+.local",
                                            "time.*.com", "ntp.*.com", "+.market.xiaomi.com"};

// Checks the type before the text, so a value such as "123" written without quotes is caught even
// though its characters agree. The ASSERT leaves this helper only; the calling test goes on with
// its next check.
void expect_value(const YAML::Node& config, const std::string& key, const std::string& type,
                  const std::string& value) {
  SCOPED_TRACE(key);
  ASSERT_TRUE(config[key]);
  EXPECT_EQ(type_of(config[key]), type);
  EXPECT_EQ(config[key].Scalar(), value);
}

// An absent block comes back from child() as an undefined node and is reported as a difference of
// node types.
void expect_block(const YAML::Node& config, const std::string& key, const char* want) {
  EXPECT_EQ(difference(YAML::Load(want), child(config, key), key), "");
}

// Every key the overlay sets holds its value; in "dns" and "profile" the other keys stay.
void expect_fixed_settings(const YAML::Node& source, const YAML::Node& out,
                           const std::string& kernel_mode, bool tun) {
  // The mode in the file is the kernel's own, rule or global; running in TUN mode shows up only in
  // the tun and dns blocks.
  expect_value(out, "mode", "str", kernel_mode);
  expect_value(out, "mixed-port", "int", "7899");
  for (const char* port : {"port", "socks-port", "redir-port", "tproxy-port"})
    expect_value(out, port, "int", "0");
  // Removed altogether, not set to an empty list.
  EXPECT_FALSE(out["listeners"].IsDefined());
  expect_value(out, "allow-lan", "bool", "false");
  expect_value(out, "bind-address", "str", "127.0.0.1");
  expect_value(out, "external-controller", "str", kController);
  expect_value(out, "secret", "str", kSecret);
  // With TUN off the block is exactly this one key, so nothing of the subscription's own tun
  // settings may remain.
  expect_block(out, "tun", tun ? kTunBlock : "{enable: false}");
  expect_value(out, "geodata-mode", "bool", "false");
  expect_value(out, "geo-auto-update", "bool", "false");
  expect_value(out, "unified-delay", "bool", "true");
  expect_value(out, "tcp-concurrent", "bool", "false");
  expect_value(out, "find-process-mode", "str", "strict");
  expect_block(out, "sniffer", kSnifferBlock);

  const YAML::Node profile = child(out, "profile");
  ASSERT_TRUE(profile.IsMap());
  expect_value(profile, "store-selected", "bool", "true");
  expect_value(profile, "store-fake-ip", "bool", "true");
  // A profile mapping with an explicit tag is not treated as a mapping, so its keys are not
  // expected to survive; yaml-cpp gives "?" for an untagged one.
  if (child(source, "profile").IsMap() && child(source, "profile").Tag() == "?") {
    for (const auto& e : child(source, "profile")) {
      const std::string k = e.first.as<std::string>();
      if (k != "store-selected" && k != "store-fake-ip") {
        EXPECT_EQ(difference(e.second, child(profile, k), "profile/" + k), "");
      }
    }
  }

  const YAML::Node src_dns = child(source, "dns");
  const YAML::Node dns = child(out, "dns");
  // Outside TUN mode a dns that is a text or a list is left alone, so there is no mapping to look
  // into and the remaining checks do not apply. In TUN mode it is replaced by a mapping and the
  // checks go on.
  if (src_dns && !src_dns.IsMap() && !tun) {
    EXPECT_EQ(difference(src_dns, dns, "dns"), "") << "a dns that is no mapping stays";
    return;
  }
  ASSERT_TRUE(dns.IsMap());
  // These four may be changed by the merge and are left out of the comparison. The filter and
  // enable are checked further down; DnsMerge covers the two server lists.
  const std::set<std::string> touched{"fake-ip-filter", "nameserver", "default-nameserver",
                                      "enable"};
  if (src_dns.IsMap()) {
    for (const auto& e : src_dns) {
      const std::string k = e.first.as<std::string>();
      if (!touched.contains(k)) {
        EXPECT_EQ(difference(e.second, child(dns, k), "dns/" + k), "");
      }
    }
  }
  // A dns that is present but no mapping gets here in TUN mode only, as the other modes returned
  // above.
  if (src_dns && !src_dns.IsMap()) {
    EXPECT_FALSE(dns["fake-ip-filter"].IsDefined())
        << "the filter is skipped for a dns that was no mapping";
  } else {
    // Rebuilds the wanted filter: the subscription's entries first, in their order, then the fixed
    // ones not yet there. A single text counts as a list of one, so '+.lan' gives '+.lan', '*',
    // '+.local' and so on.
    std::vector<std::string> filter;
    const YAML::Node old = child(src_dns, "fake-ip-filter");
    if (old.IsScalar()) filter.push_back(old.Scalar());
    if (old.IsSequence()) {
      for (const auto& item : old) {
        // Entries that do not read as text are dropped: a plain 1 goes, a quoted '1' stays.
        if (type_of(item) == "str") filter.push_back(item.Scalar());
      }
    }
    for (const std::string& f : kFixedFilter) {
      if (std::find(filter.begin(), filter.end(), f) == filter.end()) filter.push_back(f);
    }
    EXPECT_EQ(child(dns, "fake-ip-filter").as<std::vector<std::string>>(), filter);
  }
  // TUN mode needs the kernel's resolver, so enable is forced to true there even over the
  // subscription's own false.
  if (tun) expect_value(dns, "enable", "bool", "true");
}

TEST(CheckProxyMode, ModesAndRefusals) {
  struct Row {
    const char* mode;
    const char* want;
    bool ok;
  };
  // The names are matched exactly, without trimming or folding case. tun is accepted but gives
  // rule, because TUN is switched on by its own block and the kernel still routes by rules. direct
  // has an error text of its own, apart from unknown names.
  const Row rows[] = {{"rule", "rule", true},
                      {"global", "global", true},
                      {"tun", "rule", true},
                      {"direct", "已不再提供直连模式。", false},
                      {"Rule", "未知的代理模式。", false},
                      {" rule", "未知的代理模式。", false},
                      {"", "未知的代理模式。", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    Result<std::string, std::string> r = check_proxy_mode(row.mode);
    ASSERT_EQ(r.ok(), row.ok);
    // Asks for the value or the error according to the row, which the ASSERT above has already
    // matched with the result.
    EXPECT_EQ(row.ok ? r.value() : r.error(), row.want);
  }
}

TEST(KernelConfig, SubscriptionsKeepTheirOwnKeysUnderTheFixedSettings) {
  // Ten thousand nodes make sure that the limits against hostile or broken YAML do not refuse a
  // large but ordinary subscription.
  const std::string big = fixtures::big_subscription(10000);
  const std::string big_node = fixtures::big_subscription_node(1234);
  struct Row {
    const char* name;
    std::string subscription;
    std::string mode;
    std::optional<std::string> node;
    std::optional<std::string> group_want;
    std::optional<std::string> node_want;
    std::string untouched;  // what the untouched keys must equal; empty: the subscription
  };
  // Each row names the group and node the client should select once the kernel runs. Both are
  // absent when nothing is to be selected, as in rule or TUN mode without a chosen node; global
  // mode selects something in every row, even when no node was chosen.
  const Row rows[] = {
      {"tricky scalars, rule, reserved group only", fixture("tricky_scalars.yaml"), "rule", "0x1F",
       "节点选择", "0x1F", ""},
      {"tricky scalars, tun, no node", fixture("tricky_scalars.yaml"), "tun", std::nullopt,
       std::nullopt, std::nullopt, ""},
      {"chinese names, rule, region group", fixture("chinese_groups.yaml"), "rule", "🇭🇰 香港 01",
       "香港节点", "🇭🇰 香港 01", ""},
      {"chinese names, global, url-test group", fixture("chinese_groups.yaml"), "global",
       std::nullopt, "GLOBAL", "自动选择", ""},
      {"chinese names, tun, first reserved group", fixture("chinese_groups.yaml"), "tun", "台湾 04",
       "节点选择", "台湾 04", ""},
      {"anchors, rule", fixture("anchors.yaml"), "rule", "JP 01", "节点选择", "JP 01", ""},
      {"anchors, global with a node", fixture("anchors.yaml"), "global", "HK 02", "GLOBAL", "HK 02",
       ""},
      {"merge keys, rule", fixture("merge_keys.yaml"), "rule", "M 02", "节点选择", "M 02",
       fixture("merge_keys.expected.yaml")},
      {"own settings, rule", fixture("own_settings.yaml"), "rule", std::nullopt, std::nullopt,
       std::nullopt, ""},
      {"own settings, tun", fixture("own_settings.yaml"), "tun", "only", "GLOBAL", "only", ""},
      {"own settings, global, first node", fixture("own_settings.yaml"), "global", std::nullopt,
       "GLOBAL", "only", ""},
      {"10k nodes, rule, region group", big, "rule", big_node, "台湾节点", big_node, ""},
      {"10k nodes, global", big, "global", std::nullopt, "GLOBAL", "自动选择", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The controller is passed with spaces around it; the result and the text must hold it
    // trimmed.
    Result<KernelConfig, std::string> built =
        write_kernel_config(row.subscription, row.mode, row.node, kSecret, " " + kController + " ");
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->group, row.group_want);
    EXPECT_EQ(built->node, row.node_want);
    EXPECT_EQ(built->controller, kController);
    EXPECT_EQ(built->secret, kSecret);
    EXPECT_EQ(built->mixed_port, 7899);

    // With merge keys the output holds the merged entries written out, so the untouched keys are
    // compared with a separate expected file and not with the subscription itself.
    const YAML::Node source = YAML::Load(row.untouched.empty() ? row.subscription : row.untouched);
    const YAML::Node out = YAML::Load(built->text);
    // Compares the order of the top-level keys; their values are checked by the loop and the
    // helper below.
    EXPECT_EQ(top_keys(out), expected_order(top_keys(source)));
    for (const auto& e : source) {
      const std::string key = e.first.as<std::string>();
      if (!kSetKeys.contains(key)) {
        EXPECT_EQ(difference(e.second, child(out, key), key), "");
      }
    }
    // The third argument repeats the mapping of check_proxy_mode: global stays, rule and tun both
    // give rule.
    expect_fixed_settings(source, out, row.mode == "global" ? "global" : "rule", row.mode == "tun");
  }
}

TEST(KernelConfig, KeyOrderEdgeCases) {
  const std::string proxies = "proxies:\n  - {name: a, type: ss}\n";
  struct Row {
    const char* name;
    std::string subscription;
    std::vector<std::string> want;
  };
  // The wanted orders are written out by hand, independent of expected_order above. In the second
  // row port, listeners, mode and proxies are followed by mixed-port, socks-port, redir-port and
  // tproxy-port; removing listeners then moves tproxy-port to second place.
  const Row rows[] = {
      {"only proxies and rules",
       proxies + "rules: []\n",
       {"proxies",
        "rules",
        "mode",
        "mixed-port",
        "port",
        "socks-port",
        "redir-port",
        "tproxy-port",
        "allow-lan",
        "bind-address",
        "external-controller",
        "secret",
        "tun",
        "geodata-mode",
        "geo-auto-update",
        "unified-delay",
        "tcp-concurrent",
        "find-process-mode",
        "sniffer",
        "dns",
        "profile"}},
      {"own mode and port keep their places; tproxy-port takes the place of listeners",
       "port: 1\nlisteners: []\nmode: direct\n" + proxies,
       {"port",
        "tproxy-port",
        "mode",
        "proxies",
        "mixed-port",
        "socks-port",
        "redir-port",
        "allow-lan",
        "bind-address",
        "external-controller",
        "secret",
        "tun",
        "geodata-mode",
        "geo-auto-update",
        "unified-delay",
        "tcp-concurrent",
        "find-process-mode",
        "sniffer",
        "dns",
        "profile"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<KernelConfig, std::string> built =
        write_kernel_config(row.subscription, "rule", std::nullopt, kSecret, kController);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(top_keys(YAML::Load(built->text)), row.want);
  }
}

TEST(KernelConfig, GroupAndNodeToSelect) {
  // The last name carries spaces inside its quotes. A node is known by its trimmed name, so this
  // one is chosen as "US 01".
  const std::string nodes =
      "proxies:\n  - {name: HK 01, type: ss}\n  - {name: JP 01, type: ss}\n  - {name: ' US 01 ', "
      "type: ss}\n";
  struct Row {
    const char* name;
    std::string groups;
    std::string mode;
    std::optional<std::string> node;
    std::optional<std::string> group_want;
    std::optional<std::string> node_want;
  };
  // With a chosen node a group that contains it is searched, and a region group or 全部节点 goes
  // before the general 节点选择 or PROXY. If no group holds the node, or in global mode, the group is
  // GLOBAL. Global mode without a node prefers an automatic group, by type url-test or by the name
  // 自动选择, and falls back to the first node.
  const Row rows[] = {
      {"region group after 节点选择",
       "  - {name: 节点选择, proxies: [HK 01]}\n  - {name: 香港, proxies: [HK 01]}\n", "rule",
       "HK 01", "香港", "HK 01"},
      {"全部 group before PROXY",
       "  - {name: 全部节点, proxies: [HK 01]}\n  - {name: PROXY, proxies: [HK 01]}\n", "rule",
       "HK 01", "全部节点", "HK 01"},
      {"member names are trimmed", "  - {name: ' 日本 ', proxies: [' JP 01 ']}\n", "rule", "JP 01",
       "日本", "JP 01"},
      {"in no group", "  - {name: 香港, proxies: [HK 01]}\n", "rule", "JP 01", "GLOBAL", "JP 01"},
      {"tun with a node", "  - {name: 香港, proxies: [HK 01]}\n", "tun", "HK 01", "香港", "HK 01"},
      {"rule without a node", "  - {name: 香港, proxies: [HK 01]}\n", "rule", std::nullopt,
       std::nullopt, std::nullopt},
      {"global: url-test after 节点选择 of another kind",
       "  - {name: 节点选择, type: select, proxies: [HK 01]}\n  - {name: 最快, type: url-test, "
       "proxies: [HK 01]}\n",
       "global", std::nullopt, "GLOBAL", "最快"},
      {"global: 自动选择 of any kind", "  - {name: 自动选择, type: fallback, proxies: [HK 01]}\n",
       "global", std::nullopt, "GLOBAL", "自动选择"},
      {"global: the first node", "  - {name: 香港, type: select, proxies: [HK 01]}\n", "global",
       std::nullopt, "GLOBAL", "HK 01"},
      {"global with a node", "  - {name: 香港, proxies: [HK 01]}\n", "global", "JP 01", "GLOBAL",
       "JP 01"},
      {"the trimmed name matches", "", "rule", "US 01", "GLOBAL", "US 01"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty groups text leaves out the whole proxy-groups key, so the last row also covers a
    // subscription that has no such key.
    const std::string sub = nodes + (row.groups.empty() ? "" : "proxy-groups:\n" + row.groups);
    Result<KernelConfig, std::string> built =
        write_kernel_config(sub, row.mode, row.node, kSecret, kController);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->group, row.group_want);
    EXPECT_EQ(built->node, row.node_want);
  }
}

TEST(KernelConfig, DnsMerge) {
  const std::string proxies = "proxies:\n  - {name: a, type: ss}\n";
  // The first server of the default list that TUN mode adds when the subscription names no usable
  // nameserver.
  const std::string doh = "https://dns.alidns.com/dns-query";
  struct Row {
    const char* name;
    std::string dns;  // the subscription's "dns" line(s); empty: none
    bool tun;
    std::string want;  // the written "dns" value, read as YAML
  };
  // The complete fixed filter in its order, for rows whose subscription has no usable filter of
  // its own.
  const std::string fixed =
      "['*', '+.lan', '+.local', 'time.*.com', 'ntp.*.com', '+.market.xiaomi.com']";
  // The order of keys in the wanted value follows the merge: an existing key is changed in place
  // and a new one is appended. So an enable: false of the subscription turns true where it stood,
  // ahead of the appended filter, while a missing enable ends up last. The nameserver rows use TUN
  // mode, since the server lists are filled in only there; a list with one usable text is kept
  // whole, including its unusable entries.
  const Row rows[] = {
      {"no dns", "", false, "{fake-ip-filter: " + fixed + "}"},
      {"a filter text", "dns: {enhanced-mode: fake-ip, fake-ip-filter: '+.lan'}", false,
       "{enhanced-mode: fake-ip, fake-ip-filter: ['+.lan', '*', '+.local', 'time.*.com', "
       "'ntp.*.com', "
       "'+.market.xiaomi.com']}"},
      {"an empty filter text is kept", "dns: {fake-ip-filter: ''}", false,
       "{fake-ip-filter: ['', '*', '+.lan', '+.local', 'time.*.com', 'ntp.*.com', "
       "'+.market.xiaomi.com']}"},
      {"a filter list: non-texts dropped, tags looked through",
       "dns: {fake-ip-filter: [' a ', 1, !x b, [c], '*']}", false,
       "{fake-ip-filter: [' a ', b, '*', '+.lan', '+.local', 'time.*.com', 'ntp.*.com', "
       "'+.market.xiaomi.com']}"},
      {"a tagged filter counts as none", "dns: {fake-ip-filter: !x [a]}", false,
       "{fake-ip-filter: " + fixed + "}"},
      {"a text dns stays in rule mode", "dns: off", false, "off"},
      {"a text dns becomes a mapping in tun mode", "dns: off", true,
       "{nameserver: ['" + doh +
           "', 'tls://223.5.5.5:853'], default-nameserver: [114.114.114.114, "
           "223.5.5.5, 8.8.8.8, 1.0.0.1], enable: true}"},
      {"a usable nameserver text is kept", "dns: {nameserver: ' 1.1.1.1 ', enable: false}", true,
       "{nameserver: ' 1.1.1.1 ', enable: true, fake-ip-filter: " + fixed + "}"},
      {"a list with one usable text is kept", "dns: {nameserver: [1, '', !x 9.9.9.9]}", true,
       "{nameserver: [1, '', !x 9.9.9.9], fake-ip-filter: " + fixed + ", enable: true}"},
      {"a blank nameserver is replaced; a default kept whatever it is",
       "dns: {nameserver: '  ', default-nameserver: ~}", true,
       "{nameserver: ['" + doh +
           "', 'tls://223.5.5.5:853'], default-nameserver: ~, fake-ip-filter: " + fixed +
           ", enable: true}"},
      {"a tagged nameserver is not usable", "dns: {nameserver: !x 1.1.1.1}", true,
       "{nameserver: ['" + doh + "', 'tls://223.5.5.5:853'], fake-ip-filter: " + fixed +
           ", default-nameserver: [114.114.114.114, 223.5.5.5, 8.8.8.8, 1.0.0.1], enable: true}"},
      {"a tagged dns mapping is replaced", "dns: !x {enhanced-mode: redir-host}", false,
       "{fake-ip-filter: " + fixed + "}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty dns column leaves the key out, which is not the same case as a dns key with an
    // empty value.
    const std::string sub = proxies + (row.dns.empty() ? "" : row.dns + "\n");
    Result<KernelConfig, std::string> built =
        write_kernel_config(sub, row.tun ? "tun" : "rule", std::nullopt, kSecret, kController);
    ASSERT_TRUE(built) << built.error();
    // The whole output is attached on failure, because the difference names only the first place
    // where the two part.
    EXPECT_EQ(difference(YAML::Load(row.want), child(YAML::Load(built->text), "dns"), "dns"), "")
        << built->text;
  }
}

TEST(KernelConfig, RefusalsInTheirOrder) {
  const std::string good = "proxies:\n  - {name: a, type: ss}\n";
  // Valid YAML, but 200 sequences deep: the refusal comes from the parser's depth limit and not
  // from bad syntax.
  const std::string deep =
      "proxies: [{name: a}]\nx: " + std::string(200, '[') + std::string(200, ']') + "\n";
  struct Row {
    const char* name;
    std::string subscription;
    std::string mode;
    std::optional<std::string> node;
    std::string secret;
    std::string controller;
    std::string want;
  };
  // Checks run in a set order and the first failure decides the message: controller, mode, secret,
  // parsing, presence of nodes, then the chosen node. Rows named "before" break two rules at once
  // to pin this down; "direct" with an empty controller, for example, must report the controller.
  // The chosen node is compared as given, so " a" does not find "a". The last secret is not blank
  // and passes the early checks, then fails when the text is written.
  const Row rows[] = {
      {"controller without a port", good, "rule", std::nullopt, kSecret,
       "127.0.0.1:", "内核控制口不可用。"},
      {"controller on another host", good, "rule", std::nullopt, kSecret, "localhost:9090",
       "内核控制口不可用。"},
      {"controller without a colon", good, "rule", std::nullopt, kSecret, "127.0.0.1",
       "内核控制口不可用。"},
      {"controller before mode", good, "direct", std::nullopt, kSecret, "", "内核控制口不可用。"},
      {"three-letter mode", good, "TUN", std::nullopt, kSecret, kController, "未知的代理模式。"},
      {"direct mode", good, "direct", std::nullopt, kSecret, kController, "已不再提供直连模式。"},
      {"mode before secret", good, "Global", std::nullopt, " ", kController, "未知的代理模式。"},
      {"blank secret", good, "rule", std::nullopt, " \t\xE3\x80\x80", kController,
       "内核控制口令为空。"},
      {"secret before parse", "- a", "rule", std::nullopt, "", kController, "内核控制口令为空。"},
      {"not YAML", "proxies: [", "rule", std::nullopt, kSecret, kController, "订阅内容无法解析。"},
      {"a sequence", "- a\n- b\n", "rule", std::nullopt, kSecret, kController,
       "订阅内容无法解析。"},
      {"a text", "just a text", "rule", std::nullopt, kSecret, kController, "订阅内容无法解析。"},
      {"empty", "", "rule", std::nullopt, kSecret, kController, "订阅内容无法解析。"},
      {"duplicate keys", fixture("duplicate_keys.yaml"), "rule", std::nullopt, kSecret, kController,
       "订阅内容无法解析。"},
      {"duplicate keys in a proxy", "proxies:\n  - {name: a, name: b}\n", "rule", std::nullopt,
       kSecret, kController, "订阅内容无法解析。"},
      {"too deep", deep, "rule", std::nullopt, kSecret, kController, "订阅内容无法解析。"},
      {"collection key", good + "? {a: 1}\n: b\n", "rule", std::nullopt, kSecret, kController,
       "订阅内容无法解析。"},
      {"huge key", good + std::string(5000, 'k') + ": 1\n", "rule", std::nullopt, kSecret,
       kController, "订阅内容无法解析。"},
      {"huge scalar", good + "x: '" + std::string(2u << 20, 'x') + "'\n", "rule", std::nullopt,
       kSecret, kController, "订阅内容无法解析。"},
      {"two documents", good + "---\n" + good, "rule", std::nullopt, kSecret, kController,
       "订阅内容无法解析。"},
      {"not UTF-8", good + "x: \xC3\x28\n", "rule", std::nullopt, kSecret, kController,
       "订阅内容无法解析。"},
      {"empty proxies", fixture("empty_proxies.yaml"), "rule", std::nullopt, kSecret, kController,
       "订阅里没有节点。"},
      {"no proxies key", "rules: []\n", "global", std::nullopt, kSecret, kController,
       "订阅里没有节点。"},
      {"proxies not a sequence", "proxies: {name: a}\n", "rule", std::nullopt, kSecret, kController,
       "订阅里没有节点。"},
      {"no usable names", "proxies: [a, {name: 1}, {name: '  '}, {type: ss}]\n", "rule",
       std::nullopt, kSecret, kController, "订阅里没有节点。"},
      {"nodes before the chosen node", "proxies: []\n", "rule", "a", kSecret, kController,
       "订阅里没有节点。"},
      {"unknown node", good, "rule", "b", kSecret, kController, "所选节点不在订阅里。"},
      {"node with a leading space", good, "rule", " a", kSecret, kController,
       "所选节点不在订阅里。"},
      {"a built-in outbound", good, "global", "DIRECT", kSecret, kController,
       "所选节点不在订阅里。"},
      {"an empty node", good, "rule", "", kSecret, kController, "所选节点不在订阅里。"},
      {"a secret that is not UTF-8", good, "rule", std::nullopt, "\xFF", kController,
       "订阅内容无法写成内核配置。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<KernelConfig, std::string> built =
        write_kernel_config(row.subscription, row.mode, row.node, row.secret, row.controller);
    // A fatal check, since error() may be read only from a result that failed.
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), row.want);
  }
}

TEST(KernelConfig, SecretIsWrittenAsGivenAndTheControllerTrimmed) {
  // The secret is digits between spaces: trimming it would change the password, and writing it
  // without quotes would make it read back as the integer 123. The controller loses the tab and
  // also the U+3000 at its end.
  Result<KernelConfig, std::string> built = write_kernel_config(
      "proxies: [{name: a}]\n", "rule", std::nullopt, "  123  ", "\t127.0.0.1:19090\xE3\x80\x80");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->secret, "  123  ");
  EXPECT_EQ(built->controller, "127.0.0.1:19090");
  const YAML::Node out = YAML::Load(built->text);
  expect_value(out, "secret", "str", "  123  ");
  expect_value(out, "external-controller", "str", "127.0.0.1:19090");
}

// A subscription cannot open a second door to the kernel: a web UI or a controller the secret
// does not guard is taken out, in every mode; its other keys stay.
TEST(KernelConfig, SubscriptionControlDoorsAreTakenOut) {
  // Every key here that opens another way to the kernel has a value, so a missing key in the
  // output means that it was removed. keep-me is there to show that the removal is limited to the
  // listed names.
  const std::string sub =
      "external-ui: /etc\nexternal-ui-url: https://ui.test/ui.zip\nexternal-ui-name: x\n"
      "external-controller-tls: 0.0.0.0:9443\nexternal-controller-unix: /tmp/k.sock\n"
      "external-controller-pipe: p\nproxies: [{name: a}]\nkeep-me: 1\n";
  for (const char* mode : {"rule", "global", "tun"}) {
    SCOPED_TRACE(mode);
    Result<KernelConfig, std::string> built =
        write_kernel_config(sub, mode, std::nullopt, kSecret, kController);
    ASSERT_TRUE(built) << built.error();
    // Const matters here: operator[] on a non-const yaml-cpp node could add the very key that is
    // being looked for.
    const YAML::Node out = YAML::Load(built->text);
    for (const char* key : {"external-ui", "external-ui-url", "external-ui-name",
                            "external-controller-tls", "external-controller-unix",
                            "external-controller-pipe"}) {
      EXPECT_FALSE(out[key]) << key;
    }
    // The plain controller is the one control address left, and it is the client's own, not one
    // from the subscription.
    expect_value(out, "external-controller", "str", kController);
    EXPECT_EQ(out["keep-me"].as<int>(), 1);
  }
}

// The kernel may keep its NTP client, but never set the system clock with it (in TUN mode it runs
// as root): "write-to-system" is taken out of the "ntp" block in every mode, wherever the block got
// it from; the block's other keys stay.
TEST(KernelConfig, NtpBlockNeverSetsTheSystemClock) {
  // A subscription must have at least one node to be built at all, so each row ends with this one.
  const std::string tail = "proxies: [{name: a}]\n";
  struct Row {
    const char* name;
    std::string subscription;
    const char* ntp;  // the block as built; null: no block
  } rows[] = {
      {"fixture", fixture("ntp_write_to_system.yaml"),
       "{enable: true, interval: 30, server: time.apple.com, port: 123}"},
      {"through a merge key",
       "x: &clock {write-to-system: true, server: a}\nntp: {<<: *clock, enable: true}\n" + tail,
       "{enable: true, server: a}"},
      {"quoted key, switched off", "ntp: {'write-to-system': false, enable: true}\n" + tail,
       "{enable: true}"},
      {"nothing but the key", "ntp:\n  write-to-system: yes\n" + tail, "{}"},
      {"not a mapping", "ntp: write-to-system\n" + tail, "write-to-system"},
      {"no block", tail, nullptr},
  };
  // The key is removed whatever its value, true, false or yes, and also when it arrives through a
  // merge from another block. Merged keys come after the block's own, hence enable before server
  // in that row. A block left without keys stays as an empty mapping, and an ntp that is plain
  // text is not touched.
  for (const auto& row : rows) {
    for (const char* mode : {"rule", "global", "tun"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + mode);
      Result<KernelConfig, std::string> built =
          write_kernel_config(row.subscription, mode, std::nullopt, kSecret, kController);
      ASSERT_TRUE(built) << built.error();
      const YAML::Node out = YAML::Load(built->text);
      if (row.ntp == nullptr) {
        EXPECT_FALSE(out["ntp"]);
        // Without a block in the subscription none may be added, so there is nothing further to
        // compare.
        continue;
      }
      EXPECT_EQ(difference(YAML::Load(row.ntp), out["ntp"], "ntp"), "") << built->text;
    }
  }
}

TEST(KernelConfig, DisableTunBlockReplacesTheWholeBlock) {
  // Parsed with the project's own YAML reader and not yaml-cpp, because disable_tun_block works on
  // that reader's nodes.
  Result<yaml::Node, yaml::ParseError> doc =
      yaml::parse("a: 1\ntun: {enable: true, device: utun198}\nb: 2\n");
  ASSERT_TRUE(doc);
  yaml::Node config = *doc;
  // Changes the node in place. The old device entry must go as well, so the block is replaced and
  // not just its enable flag, while tun keeps its position between a and b.
  disable_tun_block(config);
  Result<std::string, std::string> out = yaml::emit(config);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "a: 1\ntun:\n  enable: false\nb: 2\n");
}

TEST(DnsMode, ReadsEnhancedModeOfTheDnsBlock) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  // The four known modes come back in a set spelling whatever their case or quotes; any other
  // value is given in lower case. The mode counts only on lines indented deeper than the dns line,
  // and the next key at its level ends the block. The last row is not valid YAML yet still gives
  // an answer, so the text is read line by line and not through a parser.
  const Row rows[] = {
      {"single-quoted upper case", "mode: rule\ndns:\n  enable: true\n  enhanced-mode: 'FAKE-IP'\n",
       "Fake-IP"},
      {"other value in lower case", "dns:\n  enhanced-mode: Mixed\n", "mixed"},
      {"normal", "dns:\n    enhanced-mode: \"normal\"\n", "Normal"},
      {"redir-host with CRLF", "dns:\r\n  enhanced-mode: Redir-Host\r\n", "Redir-Host"},
      {"hosts among comments and blank lines",
       "dns:\n\n  # note\n  ipv6: false\n  enhanced-mode: hosts\n", "Hosts"},
      {"quotes stacked", "dns:\n  enhanced-mode: '\"fake-ip\"'\n", "Fake-IP"},
      {"next top-level key ends the block", "dns:\n  enable: true\nenhanced-mode: fake-ip\n", ""},
      {"not indented deeper", "  dns:\n  enhanced-mode: fake-ip\n", ""},
      {"empty value", "dns:\n  enhanced-mode:\n", ""},
      {"only quotes", "dns:\n  enhanced-mode: ''\n", ""},
      {"no dns block", "tun:\n  enhanced-mode: fake-ip\n", ""},
      {"end of text", "dns:\n  enable: true", ""},
      {"the first dns line opens the block", "x:\n  dns: 1\n    enhanced-mode: fake-ip\n",
       "Fake-IP"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(dns_mode_of(row.text), row.want);
  }
}

TEST(DnsMode, ReadsTheFileAndGivesNothingWhenItCannot) {
  TempDir dir;
  // The folder is empty at first; a missing file gives an empty text, not an error.
  EXPECT_EQ(read_dns_mode(dir.path()), "");
  std::filesystem::create_directories(dir / "kernel");
  write_file(dir / "kernel" / "config.yaml", "dns:\n  enhanced-mode: fake-ip\n");
  EXPECT_EQ(read_dns_mode(dir.path()), "Fake-IP");
  // The stray byte stands after a readable mode, yet the whole file is refused: text that is not
  // UTF-8 is not read in part.
  write_file(dir / "kernel" / "config.yaml", "dns:\n  enhanced-mode: fake-ip \xFF\n");
  EXPECT_EQ(read_dns_mode(dir.path()), "");

  // The builder's own output reads back.
  Result<KernelConfig, std::string> built =
      write_kernel_config("proxies: [{name: a}]\ndns: {enhanced-mode: \"redir-host\"}\n", "tun",
                          std::nullopt, kSecret, kController);
  ASSERT_TRUE(built);
  // Ties the two halves together. The line reader depends on how the builder lays out its YAML,
  // with the dns key on a line of its own and the mode indented below it, so a change of the
  // output style would fail here.
  EXPECT_EQ(dns_mode_of(built->text), "Redir-Host");
}

TEST(WriteConfigFile, PrivateFileInAnOwnerOnlyDataFolder) {
  TempDir dir;
  // The folder does not exist yet and has a space in its name, so the call has to create it along
  // with the kernel folder inside.
  const auto data = dir / "new data";
  ASSERT_TRUE(write_config_file(data, "a: 1\n"));
  // The file holds the kernel's secret, so both the folder and the file must be closed to other
  // users.
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(read_file(data / "kernel" / "config.yaml"), "a: 1\n");
  EXPECT_EQ(mode_of(data / "kernel" / "config.yaml"), 0600u);

  // An older file of a wider mode, and a temporary file left behind, are replaced.
  ::chmod((data / "kernel" / "config.yaml").c_str(), 0644);
  // Stands for a write that was interrupted earlier. Its mode is widened below so that reusing the
  // file, instead of starting a new one, would show in the final mode.
  write_file(data / "kernel" / "config.yaml.tmp", "stale");
  ::chmod((data / "kernel" / "config.yaml.tmp").c_str(), 0666);
  ASSERT_TRUE(write_config_file(data, "b: 2\n"));
  EXPECT_EQ(read_file(data / "kernel" / "config.yaml"), "b: 2\n");
  EXPECT_EQ(mode_of(data / "kernel" / "config.yaml"), 0600u);
  // The temporary file must not outlive a successful write, whether it was newly made or left from
  // before.
  EXPECT_FALSE(std::filesystem::exists(data / "kernel" / "config.yaml.tmp"));
}

TEST(WriteConfigFile, FailuresNameTheStepAndLeaveNoHalfFile) {
  {
    TempDir dir;
    // A plain file where the kernel folder belongs makes creating the folder fail with ENOTDIR, so
    // the message names that step and not the writing of the file.
    write_file(dir / "kernel", "a file in the folder's place");
    Status<std::string> s = write_config_file(dir.path(), "a: 1\n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "无法创建内核目录。Not a directory (os error 20)");
  }
  {
    TempDir dir;
    // A folder in the place of config.yaml lets the temporary file be written, but a file cannot
    // be renamed over a folder, so the failure comes at the last step. The temporary file then has
    // to be removed as well.
    std::filesystem::create_directories(dir / "kernel" / "config.yaml");
    Status<std::string> s = write_config_file(dir.path(), "a: 1\n");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "无法写入内核配置。Is a directory (os error 21)");
    EXPECT_FALSE(std::filesystem::exists(dir / "kernel" / "config.yaml.tmp"));
  }
  {
    // A write cut short (the file size limit stops it also for root): the old file stays whole.
    TempDir dir;
    ASSERT_TRUE(write_config_file(dir.path(), "old: 1\n"));
    // The limit applies to the whole test process, so the old value is kept to be put back
    // afterwards.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when the limit is passed. With the signal ignored,
    // write() fails with EFBIG instead, which is the error 27 expected below.
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
    // privileges. 4096 bytes lie below the 10000 written next, so the write gets partway and then
    // stops.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are put back before any check on the result: a fatal assertion
    // returns at once and would leave the small limit in force for later tests.
    Status<std::string> s = write_config_file(dir.path(), std::string(10000, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "无法写入内核配置。File too large (os error 27)");
    // The old content survives because the new text goes to the temporary file first and replaces
    // config.yaml only when it is complete.
    EXPECT_EQ(read_file(dir / "kernel" / "config.yaml"), "old: 1\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "kernel" / "config.yaml.tmp"));
  }
}

}  // namespace
}  // namespace vorla::kernel_config
