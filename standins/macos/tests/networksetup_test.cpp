// networksetup: listing, reading and changing the simulated services' proxies.
#include <gtest/gtest.h>

#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

constexpr const char* kOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";
constexpr const char* kNotValid = "** Error: The parameters were not valid.\n";

TEST_F(ToolsFolder, NetworksetupListsServicesWithDisabledOnesMarked) {
  auto r = run("networksetup", {"-listallnetworkservices"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "An asterisk (*) denotes that a network service is disabled.\n"
            "Wi-Fi\n*Bluetooth PAN\nThunderbolt Bridge\n");
}

TEST_F(ToolsFolder, NetworksetupAnswersEachCommand) {
  change([](MacState& s) {
    s.services.push_back(NetworkService{" Spaced ", true, {}, {}, {}});
    s.services[1].secure_web = ProxySetting{true, "10.0.0.2", 8443};
  });
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Row rows[] = {
      {"fresh web proxy", {"-getwebproxy", "Wi-Fi"}, 0, kOff},
      {"fresh socks proxy", {"-getsocksfirewallproxy", "Thunderbolt Bridge"}, 0, kOff},
      {"disabled service still answers", {"-getsecurewebproxy", "Bluetooth PAN"}, 0,
       "Enabled: Yes\nServer: 10.0.0.2\nPort: 8443\nAuthenticated Proxy Enabled: 0\n"},
      {"name with spaces matches exactly", {"-getwebproxy", " Spaced "}, 0, kOff},
      {"unknown service", {"-getwebproxy", "Ethernet"}, 4,
       std::string("Ethernet is not a recognized network service.\n") + kNotValid},
      {"name is not trimmed", {"-getwebproxy", "Spaced"}, 4,
       std::string("Spaced is not a recognized network service.\n") + kNotValid},
      {"missing service", {"-getwebproxy"}, 4, kNotValid},
      {"port not a number", {"-setwebproxy", "Wi-Fi", "127.0.0.1", "78a9"}, 4, kNotValid},
      {"port too large", {"-setwebproxy", "Wi-Fi", "127.0.0.1", "65536"}, 4, kNotValid},
      {"state neither on nor off", {"-setwebproxystate", "Wi-Fi", "yes"}, 4, kNotValid},
      {"set on unknown service", {"-setsocksfirewallproxy", "Ethernet", "h", "1"}, 4,
       std::string("Ethernet is not a recognized network service.\n") + kNotValid},
  };
  const MacState before = read_state();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run("networksetup", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
  }
  EXPECT_EQ(read_state(), before);  // none of these changed anything
}

TEST_F(ToolsFolder, NetworksetupSetAndStateChangeOnlyTheirService) {
  struct Step {
    std::vector<std::string> args;
  };
  const Step steps[] = {
      {{"-setwebproxy", "Wi-Fi", "127.0.0.1", "7899"}},
      {{"-setsecurewebproxy", "Wi-Fi", "127.0.0.1", "7899"}},
      {{"-setsocksfirewallproxy", "Wi-Fi", "127.0.0.1", "7899"}},
      {{"-setsecurewebproxystate", "Wi-Fi", "off"}},
      {{"-setsocksfirewallproxystate", "Thunderbolt Bridge", "on"}},
  };
  for (const Step& step : steps) {
    auto r = run("networksetup", step.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
  }
  const MacState s = read_state();
  EXPECT_EQ(s.services[0].web, (ProxySetting{true, "127.0.0.1", 7899}));
  EXPECT_EQ(s.services[0].secure_web, (ProxySetting{false, "127.0.0.1", 7899}));
  EXPECT_EQ(s.services[0].socks, (ProxySetting{true, "127.0.0.1", 7899}));
  EXPECT_EQ(s.services[2].socks, (ProxySetting{true, "", 0}));
  EXPECT_EQ(s.services[2].web, ProxySetting{});
  auto r = run("networksetup", {"-getsecurewebproxy", "Wi-Fi"});
  EXPECT_EQ(r.out, "Enabled: No\nServer: 127.0.0.1\nPort: 7899\nAuthenticated Proxy Enabled: 0\n");
}

TEST_F(ToolsFolder, NetworksetupSaysItIsAStandIn) {
  for (const char* flag : {"-version", "-help"}) {
    SCOPED_TRACE(flag);
    auto r = run("networksetup", {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("stand-in"), std::string::npos) << r.out;
  }
  auto r = run("networksetup", {"-setdnsservers", "Wi-Fi", "1.1.1.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "networksetup (stand-in): command -setdnsservers is not simulated\n");
}

}  // namespace
}  // namespace vorla::macos_standin
