// The exit probes: the answer checks as tables, the order of the lookups, and both probes of a
// connection, one through the stand-in kernel's mixed port, against lookup servers of the test's
// own.
#include "desktop/connection/exit_probes.hpp"

#include <gtest/gtest.h>

#include "desktop/connection/probe_addresses.hpp"
#include "loopback_http.hpp"
#include "recorded_kernel.hpp"

namespace vorla::desktop {
namespace {

// The build's check and lookup addresses have the forms the probes read: a public HTTPS check
// answering 204, an HTTPS "/geoip" lookup, then a plain-HTTP one; a default build names real hosts
// (the tests use their own servers through the harness's doors).
TEST(ProbeAddresses, BuiltInAddressesHaveTheProbesForms) {
  const ProbeAddresses a = builtin_probe_addresses();
  EXPECT_TRUE(a.delay_check_url.starts_with("https://")) << a.delay_check_url;
  EXPECT_TRUE(a.delay_check_url.ends_with("/generate_204")) << a.delay_check_url;
  // Fatal on purpose: the lines below index both entries, and a shorter list would be read out of
  // bounds if the test went on.
  ASSERT_EQ(a.exit_lookup_urls.size(), 2u);
  EXPECT_TRUE(a.exit_lookup_urls[0].starts_with("https://")) << a.exit_lookup_urls[0];
  EXPECT_TRUE(a.exit_lookup_urls[0].ends_with("/geoip")) << a.exit_lookup_urls[0];
  EXPECT_TRUE(a.exit_lookup_urls[1].starts_with("http://")) << a.exit_lookup_urls[1];
  // The query string asks for just the two keys that the "second service" row of the answer table
  // reads, so changing it means changing what exit_text_of can find.
  EXPECT_TRUE(a.exit_lookup_urls[1].ends_with("/json/?fields=countryCode,query"))
      << a.exit_lookup_urls[1];
}

TEST(ExitAnswer, AcceptsOnlyPlausibleAddresses) {
  struct Row {
    const char* address;
    bool want;
  };
  const Row rows[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"010.1.1.1", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"+1.2.3.4", false},
      {"1.2.3.", false},
      {"192.0.2.7", false},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"203.0.114.9", true},
      {"2001:db8::1", true},
      {"::", true},
      {"::ffff:1.2.3.4", true},
      {"fe80::1%en0", false},
      {"abc", false},
      {":", false},
      {"example.com", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(plausible_exit_address(row.address), row.want);
  }
  // The longest textual IPv6 address has 45 characters, so 46 is one past any real one.
  EXPECT_FALSE(plausible_exit_address(std::string(46, ':')));
}

TEST(ExitAnswer, ReadsAddressAndCountryFromEitherServicesKeys) {
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::string> want;
  };
  // A value is trimmed and the code upper-cased, so " de " gives "DE". For the address, a non-text
  // "ip" is skipped and "query" is used; for the country, the first text code is final, so "XYZ"
  // rejects the answer although "JP" follows.
  const Row rows[] = {
      {"first service", R"({"ip":"1.2.3.4","country_code":"hk"})", "HK 1.2.3.4"},
      {"second service", R"({"query":"5.6.7.8","countryCode":"JP"})", "JP 5.6.7.8"},
      {"ip wins over query", R"({"ip":"1.1.1.1","query":"2.2.2.2","country_iso":"us"})",
       "US 1.1.1.1"},
      {"ip not a text", R"({"ip":7,"query":"2.2.2.2","countryCode":"SG"})", "SG 2.2.2.2"},
      {"IPv6 with spaces, lower-case code", R"({"ip":"  2001:db8::5 ","country_code":" de "})",
       "DE 2001:db8::5"},
      {"documentation network", R"({"ip":"203.0.113.5","country_code":"HK"})", std::nullopt},
      {"three letters", R"({"ip":"1.2.3.4","country_code":"HKG"})", std::nullopt},
      {"a letter and a digit", R"({"ip":"1.2.3.4","country_code":"H1"})", std::nullopt},
      {"the first text code decides", R"({"ip":"1.2.3.4","country_code":"XYZ","countryCode":"JP"})",
       std::nullopt},
      {"no code", R"({"ip":"1.2.3.4"})", std::nullopt},
      {"no address", R"({"country_code":"HK"})", std::nullopt},
      {"not an object", R"(["1.2.3.4","HK"])", std::nullopt},
      {"not JSON", "1.2.3.4 HK", std::nullopt},
      {"nested past the limit of untrusted input",
       R"({"ip":"1.2.3.4","country_code":"HK","x":)" + std::string(100, '[') +
           std::string(100, ']') + "}",
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(exit_text_of(row.body), row.want);
  }
}

TEST(ExitProbe, AsksTheServicesInOrderUntilOneAnswersPlausibly) {
  // Well formed and answered with 200, but the address is in a documentation network, so the probe
  // has to move on to the next service.
  testing::LoopbackHttp first(
      testing::LoopbackHttp::json(200, R"({"ip":"192.0.2.1","country_code":"HK"})"));
  testing::LoopbackHttp second(
      testing::LoopbackHttp::json(200, R"({"query":"9.9.9.9","countryCode":"us"})"));
  // The body alone would be accepted; the 502 status has to rule it out.
  testing::LoopbackHttp failing(
      testing::LoopbackHttp::json(502, R"({"ip":"8.8.8.8","country_code":"US"})"));
  // Declared before the server whose handler captures it by reference, so it outlives that server.
  std::string agent;
  testing::LoopbackHttp good([&agent](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_content(R"({"ip":"4.4.4.4","country_code":"sg"})", "application/json");
  });
  EXPECT_EQ(probe_exit(false, {first.url("/geoip"), second.url("/json/")}), "US 9.9.9.9");
  EXPECT_EQ(probe_exit(false, {failing.url("/geoip"), good.url("/json/")}), "SG 4.4.4.4");
  EXPECT_EQ(agent, "Vorlanix");
  // When no service gives a usable answer the result is an empty text.
  EXPECT_EQ(probe_exit(false, {first.url("/geoip"), failing.url("/json/")}), "");
  // One request from the first call and one from the last: a refused answer is not retried within
  // a call.
  EXPECT_EQ(first.requests(), 2);
  EXPECT_EQ(second.requests(), 1);
}

// The base fixture supplies the state, the mixed port and start().
class ExitProbing : public testing::RecordedKernel {};

TEST_F(ExitProbing, BothProbesWhileConnectedTheDirectOneForAnyOtherModeNoneWhenNotConnected) {
  testing::LoopbackHttp lookup(
      testing::LoopbackHttp::json(200, R"({"ip":"1.2.3.4","country_code":"cn"})"));
  const std::vector<std::string> urls{lookup.url("/geoip")};
  // No kernel has been started yet, so even a proxied mode yields two empty texts and sends
  // nothing.
  EXPECT_EQ(probe_exits(state_, parse_connection_mode("rule"), urls, mixed_port()), ExitProbes{});
  EXPECT_EQ(lookup.requests(), 0);

  ASSERT_NO_FATAL_FAILURE(start("rule"));
  // The mode comes from the argument, spaces trimmed, and not from the "rule" the kernel was
  // started with. Each probe makes one request, which brings the count to 2.
  EXPECT_EQ(probe_exits(state_, parse_connection_mode(" global "), urls, mixed_port()),
            (ExitProbes{"CN 1.2.3.4", "CN 1.2.3.4"}));
  EXPECT_EQ(lookup.requests(), 2);
  // Only the direct probe runs, so the count rises by one, to 3.
  EXPECT_EQ(probe_exits(state_, parse_connection_mode("direct"), urls, mixed_port()), (ExitProbes{"CN 1.2.3.4", ""}));
  EXPECT_EQ(lookup.requests(), 3);
  EXPECT_EQ(exit_probes_json({"CN 1.2.3.4", ""}).dump(), R"({"direct":"CN 1.2.3.4","proxy":""})");
}

TEST_F(ExitProbing, AMixedPortThatDoesNotAnswerLeavesOnlyTheProxiedProbeEmpty) {
  testing::LoopbackHttp lookup(
      testing::LoopbackHttp::json(200, R"({"ip":"1.2.3.4","country_code":"CN"})"));
  // The record must exist before its launch is set. It carries the test's own pid, a process
  // certain to be alive, so no kernel has to be launched.
  state_.update([](KernelState& k) {
    k.running_kernel = std::make_shared<RunningKernel>();
    k.running_kernel->launch = HelperRun{static_cast<std::uint32_t>(::getpid())};
  });
  EXPECT_EQ(probe_exits(state_, parse_connection_mode("tun"), {lookup.url("/geoip"), lookup.url("/json/")},
                        testing::free_loopback_port()),
            (ExitProbes{"CN 1.2.3.4", ""}));
  // The direct probe is satisfied by the first address. A proxied probe that fell back to a direct
  // connection would make this 2 and report the wrong exit.
  EXPECT_EQ(lookup.requests(), 1);
}

}  // namespace
}  // namespace vorla::desktop
