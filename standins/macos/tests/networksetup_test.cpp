// networksetup: listing, reading and changing the simulated services' proxies.
#include <gtest/gtest.h>

#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// The whole answer for a proxy never set: off, no server, port 0. The space after "Server:" stays
// even without a value, and the tests compare it exactly.
constexpr const char* kOff = "Enabled: No\nServer: \nPort: 0\nAuthenticated Proxy Enabled: 0\n";
// The tests expect this on stdout with status 4, so a caller that reads only stderr would miss it.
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
    // Added at the end, so it does not move the services that other lines reach by index. The
    // spaces around its name test that names are compared untrimmed.
    s.services.push_back(NetworkService{" Spaced ", true, {}, {}, {}});
    // Service 1 is Bluetooth PAN, the one listed as disabled. A disabled service must still report
    // its settings.
    s.services[1].secure_web = ProxySetting{true, "10.0.0.2", 8443};
  });
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // An unknown service gives two lines, its name first and then the general error; bad or missing
  // parameters give the general error alone. The port must be a number in full, so "78a9" is
  // refused rather than read as 78, and 65536 is just over the limit.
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
  // Taken after the setup above, so that the comparison at the end sees only what the runs did.
  const MacState before = read_state();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run("networksetup", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
  }
  MacState after = read_state();
  // Refused commands are logged too, so the count equals the number of rows. The log is then
  // emptied, since it is the one part allowed to differ from the earlier state.
  EXPECT_EQ(after.networksetup_calls.size(), std::size(rows));
  after.networksetup_calls.clear();
  EXPECT_EQ(after, before);  // none of these changed anything but the call log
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

TEST_F(ToolsFolder, NetworksetupLogsEveryRunAndEndsPlannedOnesAsTold) {
  // A fault's arguments match the start of a command line: "-setwebproxy Wi-Fi" also catches a run
  // that goes on with a server and a port. The last field is how often it applies; without a
  // number it applies each time.
  const ToolFault faults[] = {
      {"networksetup", {"-setwebproxy", "Wi-Fi"}, 4, "** Error\n", "", false, 1},
      {"networksetup", {"-getwebproxy", "Wi-Fi"}, 0, "Enabled: Yes\nServer: \nPort: abc\n", "",
       false, std::nullopt},
      {"netstat", {"-rn"}, 1, "", "netstat: sysctl: busy\n", false, 1}};
  for (const ToolFault& f : faults) ASSERT_TRUE(state().add_fault(f).ok());
  struct Step {
    const char* name;
    const char* tool;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The order matters. The first step uses up the single planned failure, so the second, with the
  // same leading arguments, reaches the normal code and changes the proxy. The failed step must
  // not leave its server "h" behind.
  const Step steps[] = {
      {"planned failure changes nothing", "networksetup", {"-setwebproxy", "Wi-Fi", "h", "1"}, 4,
       "** Error\n", ""},
      {"spent after one use", "networksetup", {"-setwebproxy", "Wi-Fi", "10.0.0.2", "3128"}, 0, "",
       ""},
      {"odd answer, every time", "networksetup", {"-getwebproxy", "Wi-Fi"}, 0,
       "Enabled: Yes\nServer: \nPort: abc\n", ""},
      {"odd answer again", "networksetup", {"-getwebproxy", "Wi-Fi"}, 0,
       "Enabled: Yes\nServer: \nPort: abc\n", ""},
      {"other service unaffected", "networksetup", {"-getwebproxy", "Thunderbolt Bridge"}, 0, kOff,
       ""},
      {"netstat fault", "netstat", {"-rn", "-f", "inet"}, 1, "", "netstat: sysctl: busy\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto r = run(step.tool, step.args);
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.out, step.out);
    EXPECT_EQ(r.err, step.err);
  }
  const MacState s = read_state();
  EXPECT_EQ(s.services[0].web, (ProxySetting{true, "10.0.0.2", 3128}));
  EXPECT_EQ(s.faults.size(), 1u);  // the two counted ones are spent
  // The run ended by a fault is logged like the others, so a test can count attempts as well as
  // successes. The netstat run is not in this log.
  const std::vector<std::vector<std::string>> log = {
      {"-setwebproxy", "Wi-Fi", "h", "1"},
      {"-setwebproxy", "Wi-Fi", "10.0.0.2", "3128"},
      {"-getwebproxy", "Wi-Fi"},
      {"-getwebproxy", "Wi-Fi"},
      {"-getwebproxy", "Thunderbolt Bridge"}};
  EXPECT_EQ(s.networksetup_calls, log);
}

TEST_F(ToolsFolder, NetworksetupCanKillItsCaller) {
  // The flag set to true makes the tool kill the process that called it instead of answering, so
  // the caller has to be one the test can afford to lose.
  ASSERT_TRUE(state().add_fault({"networksetup", {"-setwebproxystate"}, 0, "", "", true, 1}).ok());
  // The caller: a shell that runs the tool and would say so if it ever got the answer.
  auto caller = testsupport::TestProcess::run_to_end(
      {.argv = {"/bin/sh", "-c", "\"$0\" -setwebproxystate Wi-Fi on; echo answered",
                (dir() / "networksetup").string()}},
      testing::kToolLimit);
  ASSERT_TRUE(caller) << caller.error();
  EXPECT_EQ(caller->status, -1);  // ended by a signal
  EXPECT_EQ(caller->out, "");
  // The fault takes effect in place of the command, so the proxy that was to be turned on is still
  // off.
  EXPECT_FALSE(read_state().services[0].web.enabled);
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
