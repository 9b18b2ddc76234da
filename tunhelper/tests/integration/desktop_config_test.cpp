// The desktop program's own configuration for TUN mode, as its builder writes it, passes the
// helper's configuration checks unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "client/kernel_config.hpp"
#include "tunhelper/policy.hpp"

namespace vorla::tunhelper::policy {
namespace {

TEST(HelperDesktopConfig, TheBuildersTunConfigurationIsAccepted) {
  // A subscription of the usual shape, a rule provider with its cache inside the work folder.
  const char* subscription =
      "proxies:\n"
      "  - {name: \"香港 01\", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
      "password: pw}\n"
      "  - {name: \"日本 01\", type: vmess, server: 127.0.0.1, port: 443, "
      "uuid: 9f0b1c2e-0000-4000-8000-000000000001, alterId: 0, cipher: auto, network: ws, "
      "ws-opts: {path: /ws}}\n"
      "proxy-groups:\n"
      "  - {name: 节点选择, type: select, proxies: [自动选择, \"香港 01\", \"日本 01\"]}\n"
      "  - {name: 自动选择, type: url-test, url: 'http://www.gstatic.com/generate_204', "
      "interval: 300, proxies: [\"香港 01\", \"日本 01\"]}\n"
      "rule-providers:\n"
      "  reject: {type: http, behavior: domain, url: 'https://example.invalid/reject.txt', "
      "path: ./ruleset/reject.yaml, interval: 86400}\n"
      "rules:\n"
      "  - RULE-SET,reject,REJECT\n"
      "  - MATCH,节点选择\n";
  auto built = kernel_config::write_kernel_config(subscription, "tun", std::string_view("香港 01"),
                                                  "0123456789abcdef0123456789abcdef",
                                                  "127.0.0.1:51234");
  ASSERT_TRUE(built.ok()) << built.error();
  auto checked = validate_tun_config(built->text);
  EXPECT_TRUE(checked.ok()) << to_text(checked.error()) << "\n" << built->text;
}

// A subscription whose NTP block would set the system clock: the helper refuses it as it stands,
// and accepts what the builder makes of it.
TEST(HelperDesktopConfig, TheBuilderTakesOutTheClockKeyTheHelperRefuses) {
  std::ifstream in(std::string(VORLA_SOURCE_DIR) +
                   "/client/tests/data/kernel_config/ntp_write_to_system.yaml");
  const std::string subscription((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(subscription.find("write-to-system: true"), std::string::npos);
  const std::string as_given = subscription +
                               "tun: {enable: true, device: utun198}\n"
                               "external-controller: 127.0.0.1:51234\nsecret: s3cr3t\n";
  auto refused = validate_tun_config(as_given);
  ASSERT_FALSE(refused.ok());
  EXPECT_STREQ(to_text(refused.error()), "Config");
  std::string without_key = as_given;
  without_key.erase(without_key.find("  write-to-system: true\n"), 24);
  EXPECT_TRUE(validate_tun_config(without_key).ok()) << without_key;

  auto built = kernel_config::write_kernel_config(subscription, "tun", std::nullopt,
                                                  "0123456789abcdef0123456789abcdef",
                                                  "127.0.0.1:51234");
  ASSERT_TRUE(built.ok()) << built.error();
  auto checked = validate_tun_config(built->text);
  EXPECT_TRUE(checked.ok()) << to_text(checked.error()) << "\n" << built->text;
}

}  // namespace
}  // namespace vorla::tunhelper::policy
