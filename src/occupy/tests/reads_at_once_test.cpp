// The proxy reads at once and one by one: the same records in listed order and the same first
// failure in listed order, whichever run ends first; the route table beside the proxies; and an
// earlier full read of a start reused as the snapshot of a set or switch-off only while this
// program has changed no proxy since it began.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "desktop/occupy/network_services.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "simulated_mac.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
namespace ms = vorla::macos_standin;
using namespace std::chrono_literals;
using testing::proxy;
using testing::SimulatedMac;
using vorla::testsupport::read_file;
using vorla::testsupport::write_file;
using Calls = std::vector<std::vector<std::string>>;

constexpr ReadPace kPaces[] = {ReadPace::AtOnce, ReadPace::OneByOne};

// The tool paths of the simulated Mac with networksetup replaced by a script of the test's own.
void use_networksetup_script(const fs::path& tools, const fs::path& script,
                             const std::string& text) {
  write_file(script, text);
  ::chmod(script.c_str(), 0755);
  ToolPaths paths = ToolPaths::in_folder(tools);
  paths.networksetup = script;
  replace_tool_paths(paths);
}

class ReadsAtOnce : public SimulatedMac {
 protected:
  fs::path scripts() const { return scripts_.path(); }
  vorla::testsupport::TempDir scripts_;
};

TEST_F(ReadsAtOnce, EveryPaceGivesTheServicesInListedOrder) {
  change([](ms::MacState& s) {
    s.services = {{"Wi-Fi", true, proxy("10.0.0.1", 3128), {}, proxy("10.0.0.3", 1080, false)},
                  {"Bluetooth PAN", false, proxy("10.9.9.9", 1), {}, {}},
                  {"以太网", true, {}, proxy("10.0.0.2", 8443), {}},
                  {"Thunderbolt Bridge", true, {}, {}, proxy("127.0.0.1", 7899)}};
  });
  const std::vector<MacService> want = {
      {"Wi-Fi", true, "10.0.0.1", "3128", false, "", "0", false, "10.0.0.3", "1080"},
      {"以太网", false, "", "0", true, "10.0.0.2", "8443", false, "", "0"},
      {"Thunderbolt Bridge", false, "", "0", false, "", "0", true, "127.0.0.1", "7899"}};
  for (const ReadPace pace : kPaces) {
    SCOPED_TRACE(std::string(to_text(pace)));
    auto read = read_service_proxies(pace);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, want);
    auto both = read_proxy_and_routes(pace);
    ASSERT_TRUE(both.ok()) << both.error();
    EXPECT_EQ(both->proxy, (SystemProxy{"10.0.0.1", 3128}));
    ASSERT_TRUE(both->table.default_route);
    EXPECT_EQ(both->table.default_route->interface, "en0");
  }
}

// Each proxy read waits until all six have begun (for at most 5 s) and answers how many it saw
// begin: six in every answer means they ran at the same time.
TEST_F(ReadsAtOnce, AtOnceRunsEveryProxyReadTogether) {
  use_networksetup_script(tools(), scripts() / "networksetup", R"sh(#!/bin/sh
here=$(dirname "$0")
if [ "$1" = "-listallnetworkservices" ]; then
  printf 'An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Bluetooth PAN\nThunderbolt Bridge\n'
  exit 0
fi
: > "$here/began $1 $2"
n=0
while [ "$(ls "$here" | grep -c '^began ')" -lt 6 ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n+1)); done
printf 'Enabled: Yes\nServer: %s\nPort: %s\n' "$1" "$(ls "$here" | grep -c '^began ')"
)sh");
  auto read = read_service_proxies(ReadPace::AtOnce);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].name, "Wi-Fi");
  EXPECT_EQ((*read)[1].name, "Thunderbolt Bridge");
  for (const MacService& s : *read) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.web_server, "-getwebproxy");
    EXPECT_EQ(s.secure_server, "-getsecurewebproxy");
    EXPECT_EQ(s.socks_server, "-getsocksfirewallproxy");
    EXPECT_EQ(s.web_port, "6");
    EXPECT_EQ(s.secure_port, "6");
    EXPECT_EQ(s.socks_port, "6");
  }
}

TEST_F(ReadsAtOnce, TheFirstFailureInListedOrderIsTheMessage) {
  struct Fault {
    const char* tool;
    std::vector<std::string> args;
    const char* err;
  };
  struct Row {
    const char* name;
    std::vector<Fault> faults;
    bool with_routes;  // read_proxy_and_routes instead of read_service_proxies
    const char* want;
  };
  const Row rows[] = {
      {"one proxy read fails",
       {{"networksetup", {"-getsecurewebproxy", "Thunderbolt Bridge"}, "second"}},
       false,
       "networksetup 失败。second"},
      {"two fail: the first listed decides, not the first to end",
       {{"networksetup", {"-getwebproxy", "Thunderbolt Bridge"}, "later service"},
        {"networksetup", {"-getsocksfirewallproxy", "Wi-Fi"}, "earlier service"}},
       false,
       "networksetup 失败。earlier service"},
      {"the list fails", {{"networksetup", {"-listallnetworkservices"}, "no list"}}, false,
       "networksetup 失败。no list"},
      {"the routes fail alone", {{"netstat", {"-rn"}, ""}}, true, "无法读取系统路由（netstat）。"},
      {"proxies and routes fail: the proxies' failure",
       {{"netstat", {"-rn"}, ""}, {"networksetup", {"-getwebproxy", "Wi-Fi"}, "proxy"}},
       true,
       "networksetup 失败。proxy"},
  };
  for (const Row& row : rows) {
    for (const ReadPace pace : kPaces) {
      SCOPED_TRACE(std::string(row.name) + ", " + std::string(to_text(pace)));
      change([](ms::MacState& s) { s.faults.clear(); });
      for (const Fault& f : row.faults) plan(f.tool, f.args, 4, "", f.err);
      if (row.with_routes) {
        auto read = read_proxy_and_routes(pace);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), row.want);
      } else {
        auto read = read_service_proxies(pace);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), row.want);
      }
    }
  }
}

TEST_F(ReadsAtOnce, OneByOneStopsAtTheFirstFailure) {
  plan("networksetup", {"-getsecurewebproxy", "Wi-Fi"}, 4, "", "x");
  (void)take_calls();
  ASSERT_FALSE(read_service_proxies(ReadPace::OneByOne).ok());
  EXPECT_EQ(take_calls(), (Calls{{"-listallnetworkservices"},
                                 {"-getwebproxy", "Wi-Fi"},
                                 {"-getsecurewebproxy", "Wi-Fi"}}));
}

TEST_F(ReadsAtOnce, AnEarlierReadIsTheSnapshotUntilThisProgramChangesAProxy) {
  change([](ms::MacState& s) { s.services[0].web = proxy("10.0.0.1", 3128); });
  auto reading = read_proxy_reading();
  ASSERT_TRUE(reading.ok()) << reading.error();
  ASSERT_TRUE(proxy_reading_current(*reading));
  (void)take_calls();

  // Reused: only the set runs, and the backup holds what the read found.
  auto set = set_system_proxy(data(), 7899, *reading);
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set->macos, reading->services);
  const Calls sets = take_calls();
  ASSERT_EQ(sets.size(), 12u);
  for (const auto& call : sets) EXPECT_TRUE(call[0].starts_with("-set")) << call[0];
  auto saved = read_proxy_backup(read_file(proxy_backup_path(data())));
  ASSERT_TRUE(saved.complete) << saved.error;
  EXPECT_EQ(saved.backup.macos, reading->services);

  // The set changed the proxies: the same reading is read again for a switch-off.
  EXPECT_FALSE(proxy_reading_current(*reading));
  auto off = switch_off_system_proxies(data(), *reading);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ(off->macos[0].web_server, "127.0.0.1");
  EXPECT_EQ(take_calls().front(), (std::vector<std::string>{"-listallnetworkservices"}));
}

// A read that begins while a change of this program still runs may have seen the Mac half
// changed: it is never reused, even once the change has ended.
TEST_F(ReadsAtOnce, AReadTakenDuringAChangeIsNeverReused) {
  const fs::path began = scripts() / "change began";
  use_networksetup_script(tools(), scripts() / "networksetup", R"sh(#!/bin/sh
here=$(dirname "$0")
case "$1" in
  -listallnetworkservices) printf 'Wi-Fi\n' ;;
  -set*) : > "$here/change began"; sleep 1 ;;
  *) printf 'Enabled: No\nServer: \nPort: 0\n' ;;
esac
)sh");
  Status<std::string> changed;
  std::jthread change_thread(
      [&] { changed = networksetup_run({"-setwebproxystate", "Wi-Fi", "on"}); });
  ASSERT_TRUE(vorla::testsupport::eventually([&] { return fs::exists(began); }, 10s));
  auto during = read_proxy_reading();
  change_thread.join();
  ASSERT_TRUE(changed.ok()) << changed.error();
  ASSERT_TRUE(during.ok()) << during.error();
  EXPECT_FALSE(proxy_reading_current(*during));

  auto after = read_proxy_reading();
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(proxy_reading_current(*after));
}

}  // namespace
}  // namespace vorla::desktop
