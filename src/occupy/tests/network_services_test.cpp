// Reading the services and their proxies through networksetup, and the proxy in effect.
#include "desktop/occupy/network_services.hpp"

#include <gtest/gtest.h>

#include "simulated_mac.hpp"

namespace vorla::desktop {
namespace {

using testing::proxy;
using testing::SimulatedMac;
namespace ms = vorla::macos_standin;

// Checks the reading of networksetup's text on literal strings first, then the same reading
// through a simulated Mac whose tool can be made to fail or answer oddly. The services are listed,
// the three proxies of each enabled one are read, and one of them is chosen as the proxy in
// effect. Ports stay as printed text in the services and become numbers only in the chosen proxy,
// where 0 stands for an unreadable one. The fixture tests change that shared Mac, so what a test
// arranges must precede its read.
TEST(NetworkServices, ParsesOneProxyAnswer) {
  struct Row {
    const char* name;
    const char* answer;
    ProxySettings want;
  };
  const Row rows[] = {
      {"stand-in answer",
       "Enabled: Yes\nServer: 10.0.0.2\nPort: 3128\nAuthenticated Proxy Enabled: 0\n",
       {true, "10.0.0.2", "3128"}},
      {"lower-case yes, padding, CRLF",
       "  Enabled:   yes \r\nServer:  h \r\nPort: 1\r\n",
       {true, "h", "1"}},
      {"yes and more words", "Enabled: yes please\n", {false, "", ""}},
      {"no Enabled line", "Server: h\nPort: 8\n", {false, "h", "8"}},
      {"later line wins", "Enabled: Yes\nServer: a\nServer: b\nEnabled: No\n", {false, "b", ""}},
      {"prefix case matters", "enabled: Yes\nserver: x\n", {false, "", ""}},
      {"empty server, port not a number",
       "Enabled: Yes\nServer: \nPort: 78a9\n",
       {true, "", "78a9"}},
      {"nothing", "", {false, "", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_proxy_settings(row.answer), row.want);
  }
}

// A service is disabled when its trimmed line starts with an asterisk, so "   *Disabled Too" is
// dropped while "Wi*Fi" stays. The heading and blank lines are no services, and a last line
// without a line break still counts.
TEST(NetworkServices, ListsEnabledServicesTrimmed) {
  const std::string listing =
      "An asterisk (*) denotes that a network service is disabled.\r\n"
      "Wi-Fi\n"
      "*Bluetooth PAN\n"
      "\n"
      "  USB 10/100/1000 LAN  \n"
      "以太网\n"
      "   *Disabled Too\n"
      "Wi*Fi";
  EXPECT_EQ(parse_enabled_services(listing),
            (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "以太网", "Wi*Fi"}));
  EXPECT_TRUE(parse_enabled_services("An asterisk (*) denotes ...\n*A\n*B\n").empty());
}

// A proxy is our own only when host and port both match. Among the enabled ones a foreign proxy is
// preferred to our own, since it is the one that gets in the way.
TEST(NetworkServices, OwnProxyAndTheProxyInEffect) {
  struct OwnRow {
    const char* host;
    std::uint16_t port;
    bool own;
  };
  const OwnRow own_rows[] = {{"127.0.0.1", 7899, true},  {" [::1] ", 7899, true},
                             {"LOCALHOST", 7899, true},  {"127.0.0.1", 7890, false},
                             {"127.0.0.2", 7899, false}, {"", 7899, false}};
  for (const OwnRow& row : own_rows) {
    SCOPED_TRACE(row.host);
    EXPECT_EQ(is_own_proxy(row.host, row.port), row.own);
  }

  // After the name come three groups of enabled, server and port: web, secure web and SOCKS.
  const MacService own_web{"A", true, "127.0.0.1", "7899", false, "", "", false, "", ""};
  const MacService foreign_socks{"B", false, "", "", false, "", "", true, "10.0.0.2", "1080"};
  // "78a9" reads as port 0, which is not 7899, so this loopback proxy counts as foreign and beats
  // own_web standing before it.
  const MacService odd_port{"C", true, "127.0.0.1", "78a9", false, "", "", false, "", ""};
  const MacService off{"D", false, "10.0.0.9", "1", false, "", "", false, "", ""};
  struct Row {
    const char* name;
    std::vector<MacService> services;
    std::optional<SystemProxy> want;
  };
  const Row rows[] = {
      {"foreign wins over own, wherever it stands",
       {own_web, foreign_socks},
       SystemProxy{"10.0.0.2", 1080}},
      {"only own: the first of them", {off, own_web, own_web}, SystemProxy{"127.0.0.1", 7899}},
      {"a port with a letter is 0 and never own", {own_web, odd_port}, SystemProxy{"127.0.0.1", 0}},
      {"nothing enabled", {off}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(proxy_in_effect(row.services), row.want);
  }
  EXPECT_EQ(describe_system_proxy(std::nullopt), "系统代理未开启");
  EXPECT_EQ(describe_system_proxy(SystemProxy{"", 8080}), "系统代理已开启");
  EXPECT_EQ(describe_system_proxy(SystemProxy{"10.0.0.2", 1080}), "10.0.0.2:1080");
  // A leading plus and surrounding spaces are accepted, and 65535 is the highest value; 65536, a
  // minus sign, an inner space or an empty text all give 0.
  for (auto [text, port] : {std::pair{"+8080", 8080},
                            {" 65535 ", 65535},
                            {"65536", 0},
                            {"", 0},
                            {"-1", 0},
                            {"80 80", 0}}) {
    EXPECT_EQ(printed_port(text), port) << text;
  }
}

TEST_F(SimulatedMac, ReadsEveryEnabledServiceInListedOrder) {
  change([](ms::MacState& s) {
    // The disabled service has a proxy switched on, which shows that it is left out for its own
    // state and not for lack of a proxy.
    s.services = {{"Wi-Fi", true, proxy("127.0.0.1", 7899), {}, {}},
                  {"Bluetooth PAN", false, proxy("10.9.9.9", 1), {}, {}},
                  {"USB 10/100/1000 LAN", true, {}, proxy("", 0), proxy("10.0.0.2", 1080)},
                  {"以太网", true, proxy("proxy.example", 3128, false), {}, {}}};
  });
  auto services = read_service_proxies();
  ASSERT_TRUE(services.ok()) << services.error();
  // An unset proxy is printed with port 0, so its text here is "0" and not empty.
  const std::vector<MacService> want = {
      {"Wi-Fi", true, "127.0.0.1", "7899", false, "", "0", false, "", "0"},
      {"USB 10/100/1000 LAN", false, "", "0", true, "", "0", true, "10.0.0.2", "1080"},
      {"以太网", false, "proxy.example", "3128", false, "", "0", false, "", "0"}};
  EXPECT_EQ(*services, want);
  auto in_effect = read_system_proxies();
  ASSERT_TRUE(in_effect.ok()) << in_effect.error();
  // The secure-web entry with an empty server comes before the SOCKS one.
  EXPECT_EQ(*in_effect, (SystemProxy{"", 0}));
}

TEST_F(SimulatedMac, OddAnswersAndFailingRunsGiveTheirTexts) {
  struct Row {
    const char* name;
    std::function<void(SimulatedMac&)> arrange;
    std::string error;  // empty: reads, and the proxy in effect is `effect`
    std::optional<SystemProxy> effect;
  };
  // A listing without any enabled service is an error, not an absent proxy. Error output is
  // trimmed before it is appended, and one failed read discards the services already read, so no
  // partial list is returned. An enabled proxy without a server still counts as on, which gives an
  // empty host and port 0.
  const Row rows[] = {
      {"only disabled services",
       [](SimulatedMac& m) {
         m.change([](ms::MacState& s) {
           for (auto& svc : s.services) svc.enabled = false;
         });
       },
       "没有可设置的网络服务。", std::nullopt},
      {"listing fails",
       [](SimulatedMac& m) {
         m.plan("networksetup", {"-listallnetworkservices"}, 1, "", "  permission denied\n");
       },
       "networksetup 失败。permission denied", std::nullopt},
      {"a later read fails and drops the rest",
       [](SimulatedMac& m) {
         m.plan("networksetup", {"-getsocksfirewallproxy", "Thunderbolt Bridge"}, 4, "", "boom");
       },
       "networksetup 失败。boom", std::nullopt},
      {"tool missing", [](SimulatedMac& m) { std::filesystem::remove(m.tools() / "networksetup"); },
       "无法运行 networksetup。", std::nullopt},
      {"enabled with an empty server and a port that is no number",
       [](SimulatedMac& m) {
         m.plan("networksetup", {"-getwebproxy", "Wi-Fi"}, 0, "Enabled: Yes\nServer: \nPort: x\n");
       },
       "", SystemProxy{"", 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();  // a fresh Mac for each row
    row.arrange(*this);
    auto read = read_system_proxies();
    // An empty error text marks a row whose read must succeed.
    if (row.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, row.effect);
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), row.error);
    }
  }
}

TEST_F(SimulatedMac, ChangingRunsReportTheirExitCode) {
  EXPECT_TRUE(networksetup_run({"-setwebproxystate", "Wi-Fi", "on"}).ok());
  // The simulated Mac has no service of this name, so the tool runs and exits with 4, and the code
  // appears in the text.
  auto unknown = networksetup_run({"-setwebproxystate", "Ethernet", "on"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "networksetup 退出码 4。设置系统代理需要当前用户权限。");
  // With the tool gone there is no exit code to report, so the text is a different one.
  std::filesystem::remove(tools() / "networksetup");
  EXPECT_EQ(networksetup_run({"-setwebproxystate", "Wi-Fi", "on"}).error(),
            "无法运行 networksetup。");
}

}  // namespace
}  // namespace vorla::desktop
