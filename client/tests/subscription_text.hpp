// A large subscription of the kind the service sends: `nodes` proxies in flow style with Chinese
// and flag names, a select group and a url-test group over all of them, one group per region,
// a DNS block and rules. The tests and the benchmark share it. Pure; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorla::fixtures {

struct SubscriptionRegion {
  std::string_view flag;
  std::string_view city;
  std::string_view group;
};

inline constexpr std::array<SubscriptionRegion, 5> kSubscriptionRegions{{
    {"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0", "香港", "香港节点"},
    {"\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5", "日本 东京", "日本节点"},
    {"\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8", "美国 洛杉矶", "美国节点"},
    {"\xF0\x9F\x87\xB8\xF0\x9F\x87\xAC", "新加坡", "新加坡节点"},
    {"\xF0\x9F\x87\xB9\xF0\x9F\x87\xBC", "台湾", "台湾节点"},
}};

// The name of node i (0-based) of big_subscription.
inline std::string big_subscription_node(std::size_t i) {
  const SubscriptionRegion& r = kSubscriptionRegions[i % kSubscriptionRegions.size()];
  std::string n = std::to_string(i + 1);
  return std::string(r.flag) + " " + std::string(r.city) + " " +
         std::string(5 - std::min<std::size_t>(n.size(), 5), '0') + n;
}

inline std::string big_subscription(std::size_t nodes) {
  std::string t;
  t.reserve(nodes * 420 + 4096);
  t += "mixed-port: 7890\nallow-lan: true\nmode: rule\nlog-level: info\n";
  t += "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range: 198.18.0.1/16\n"
       "  nameserver:\n    - 223.5.5.5\n    - https://doh.pub/dns-query\n";
  t += "proxies:\n";
  for (std::size_t i = 0; i < nodes; ++i) {
    const std::string port = std::to_string(20000 + i % 40000);
    t += "  - {name: '" + big_subscription_node(i) + "', type: ss, server: node" +
         std::to_string(i) + ".example.test, port: " + port +
         ", cipher: aes-256-gcm, password: \"p" + std::to_string(i * 7919 % 100000) +
         "\", udp: true, plugin: obfs, plugin-opts: {mode: tls, host: cdn.example.test}}\n";
  }
  const auto all_members = [&](std::string& out, std::size_t step, std::size_t first) {
    for (std::size_t i = first; i < nodes; i += step)
      out += "      - '" + big_subscription_node(i) + "'\n";
  };
  t += "proxy-groups:\n";
  t += "  - name: 节点选择\n    type: select\n    proxies:\n      - 自动选择\n";
  for (const SubscriptionRegion& r : kSubscriptionRegions)
    t += "      - " + std::string(r.group) + "\n";
  all_members(t, 1, 0);
  t += "  - name: 自动选择\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n"
       "    interval: 300\n    tolerance: 50\n    proxies:\n";
  all_members(t, 1, 0);
  for (std::size_t g = 0; g < kSubscriptionRegions.size(); ++g) {
    t += "  - name: " + std::string(kSubscriptionRegions[g].group) +
         "\n    type: select\n    proxies:\n";
    all_members(t, kSubscriptionRegions.size(), g);
  }
  t += "rules:\n";
  for (std::size_t i = 0; i < 2000; ++i) {
    t += "  - DOMAIN-SUFFIX,site" + std::to_string(i) + ".example.test," +
         (i % 3 == 0 ? "DIRECT" : "节点选择") + "\n";
  }
  t += "  - GEOIP,CN,DIRECT\n  - MATCH,节点选择\n";
  return t;
}

}  // namespace vorla::fixtures
