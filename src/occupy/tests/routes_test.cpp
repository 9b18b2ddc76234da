// The route table as netstat prints it on a Mac, the snapshot and the route guard's alarms.
#include "desktop/occupy/routes.hpp"

#include <gtest/gtest.h>

#include "simulated_mac.hpp"

namespace vorla::desktop {
namespace {

using testing::proxy;
using testing::SimulatedMac;
namespace ms = vorla::macos_standin;

ms::Route route(const std::string& destination, const std::string& netif,
                const std::string& gateway = "198.18.0.1") {
  return ms::Route{destination, gateway, destination == "default" ? "UGScg" : "UGSc", netif, ""};
}

// Pins the closed set of destinations the route code recognises: the default route, the two halves
// 0/1 and 128/1, and the split 1/8, 2/7, 4/6, 8/5, 16/4, 32/3, 64/2. That split covers first
// octets 1, 2-3, 4-7, 8-15, 16-31, 32-63 and 64-127, so together with 128/1 it takes everything
// except 0.x.x.x.
TEST(Routes, CanonicalDestinations) {
  struct Row {
    const char* form;
    std::optional<std::string> canonical;
  };
  const Row rows[] = {
      {"default", "default"},
      {"DeFault", "default"},
      {"0.0.0.0/0", "default"},
      {" 0/1 ", "0.0.0.0/1"},
      {"0.0/1", "0.0.0.0/1"},
      {"0.0.0.0/1", "0.0.0.0/1"},
      {"128/1", "128.0.0.0/1"},
      {"128.0/1", "128.0.0.0/1"},
      {"1", "1.0.0.0/8"},
      {"1/8", "1.0.0.0/8"},
      {"1.0/8", "1.0.0.0/8"},
      {"2/7", "2.0.0.0/7"},
      {"4.0/6", "4.0.0.0/6"},
      {"8/5", "8.0.0.0/5"},
      {"16.0.0.0/4", "16.0.0.0/4"},
      {"32/3", "32.0.0.0/3"},
      {"64.0/2", "64.0.0.0/2"},
      {"0", std::nullopt},
      {"198.18.0.0/15", std::nullopt},
      {"192.168.1", std::nullopt},
      {"1.0.0.0/16", std::nullopt},
      {"128.0", std::nullopt},
      {"", std::nullopt},
      {"defaults", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    EXPECT_EQ(canonical_destination(row.form), row.canonical);
  }
}

// Case and surrounding blanks do not matter. "metal" must fail although "Meta" passes, so that
// name cannot be matched as a mere prefix.
TEST(Routes, TunLikeInterfaces) {
  for (const char* yes : {"utun4", "Tun0", " Clash-TUN ", "Meta", "mihomo", "wintun0", "utun198"}) {
    EXPECT_TRUE(is_tun_interface(yes)) << yes;
  }
  for (const char* no : {"en0", "tu", "bridge100", "", "metal", "lo0"}) {
    EXPECT_FALSE(is_tun_interface(no)) << no;
  }
}

TEST_F(SimulatedMac, RouteTableFromTheMacShortForms) {
  change([](ms::MacState& s) {
    s.routes = {route("default", "en0", "192.168.1.1"),
                route("0.0.0.0/0", "en1", "10.0.0.1"),  // a second default: dropped
                route("1.0.0.0/8", "utun198"),
                route("2.0.0.0/7", "utun198"),
                route("4.0.0.0/6", "utun198"),
                route("8.0.0.0/5", "utun198"),
                route("16.0.0.0/4", "utun198"),
                route("32.0.0.0/3", "utun198"),
                route("64.0.0.0/2", "utun198"),
                route("128.0.0.0/1", "utun198"),
                route("128.0/1", "utun198"),  // the same again: one entry
                route("0/1", "utun5", "10.9.0.1"),
                route("0.0.0.0/1", "utun7"),  // the same destination elsewhere: kept
                route("198.18.0.0/15", "utun198"),
                route("192.168.1.0/24", "en0")};
  });
  auto table = read_route_table();
  ASSERT_TRUE(table.ok()) << table.error();
  ASSERT_TRUE(table->default_route.has_value());
  EXPECT_EQ(*table->default_route, (RouteEntry{"default", "en0", "192.168.1.1"}));
  std::vector<std::string> seen;
  for (const auto& e : table->entries) seen.push_back(e.destination + "@" + e.interface);
  // Entries keep the printed order in canonical form; gateways are left out of this comparison.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "1.0.0.0/8@utun198", "2.0.0.0/7@utun198", "4.0.0.0/6@utun198", "8.0.0.0/5@utun198",
                "16.0.0.0/4@utun198", "32.0.0.0/3@utun198", "64.0.0.0/2@utun198",
                "128.0.0.0/1@utun198", "0.0.0.0/1@utun5", "0.0.0.0/1@utun7"}));
  EXPECT_EQ(routes_on_interface(*table, " UTUN198 ").size(), 8u);
}

TEST_F(SimulatedMac, JunkRoutesAndAFailingNetstat) {
  // "1 2 3" and "128.0/1 gw UGSc" start with recognised destinations but have only three fields,
  // so no interface, and are dropped. Leading tabs, a trailing carriage return, extra fields and
  // bytes that are not UTF-8 must not stop the parse. The final 1 limits the plan to a single
  // netstat run, so the next plan gets its turn.
  plan("netstat", {"-rn"}, 0,
       "Routing tables\n\nInternet:\n1 2 3\n\t1\tgw\tUGSc\t utun9 \r\nnot-a-route x y z\n"
       "\xff\xfe junk\n128.0/1 gw UGSc\n0/1 10.0.0.1 UGSc utun3 extra fields here\n",
       "", false, 1);
  auto table = read_route_table();
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table->entries, (std::vector<RouteEntry>{{"1.0.0.0/8", "utun9", "gw"},
                                                     {"0.0.0.0/1", "utun3", "10.0.0.1"}}));
  EXPECT_FALSE(table->default_route);

  plan("netstat", {"-rn"}, 1, "", "netstat: sysctl: Operation not permitted\n", false, 1);
  auto failed = read_route_table();
  ASSERT_FALSE(failed.ok());
  // The tool's own error output does not appear in the message.
  EXPECT_EQ(failed.error(), "无法读取系统路由（netstat）。");
  // A snapshot never fails: without a table it holds only the device.
  plan("netstat", {"-rn"}, 1, "", "", false, 1);
  // The last field stays true because it comes from the mode, not from the table that could not be
  // read.
  EXPECT_EQ(snapshot_tun_routes(ConnectionMode::Tun), (RouteSnapshot{"utun198", "", {}, true}));
}

// Each alarm, from a table the simulated Mac prints: the snapshot is taken from the state at the
// start, the guard reads the state after something changed.
TEST_F(SimulatedMac, RouteGuardAlarms) {
  // The default route must stay first, since moved_default edits element 0.
  const std::vector<ms::Route> base = {route("default", "en0", "192.168.1.1"),
                                       route("192.168.1", "en0", "link#11")};
  const std::vector<ms::Route> own_tun = {route("0/1", "utun198"), route("128.0/1", "utun198"),
                                          route("1", "utun198")};
  // An empty `on` stands for base, so this helper cannot build on an empty table. The extra routes
  // go after the existing ones.
  auto with = [&](std::vector<ms::Route> extra, const std::vector<ms::Route>& on = {}) {
    std::vector<ms::Route> all = on.empty() ? base : on;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  // Changes only the interface; the gateway stays as it was.
  auto moved_default = [&](const std::string& netif) {
    std::vector<ms::Route> r = base;
    r[0].netif = netif;
    return r;
  };
  // Outside TUN mode this address must count as the client's own, so rows that keep it isolate the
  // route checks.
  const ms::ProxySetting own = proxy("127.0.0.1", 7899);
  struct Row {
    const char* name;
    const char* mode;
    std::vector<ms::Route> start_routes;
    std::vector<ms::Route> later_routes;
    ms::ProxySetting later_web;  // Wi-Fi's web proxy later; its other kinds stay off
    // No value means the guard must stay silent.
    std::optional<std::string> alarm;
  };
  // The expected text also fixes the cleanup wording: TUN routes are mentioned only in tun mode.
  // For utun7 the client's own 128.0/1 is still present, yet the second holder alone raises the
  // alarm. A default moving to en1 or to utun198 is silent, while 2/7 on utun198 in rule mode is
  // not.
  const Row rows[] = {
      {"rule mode, nothing changed", "rule", base, base, own, std::nullopt},
      {"rule mode, proxy switched off by the user",
       "rule",
       base,
       base,
       {},
       "系统代理已变成 系统代理未开启，不是本客户端写下的 "
       "127.0.0.1:7899。已断开，并清掉本客户端的系统代理。"
       "未结束其它进程。"},
      {"global mode, another proxy", "global", base, base, proxy("10.0.0.2", 8080),
       "系统代理已变成 10.0.0.2:8080，不是本客户端写下的 "
       "127.0.0.1:7899。已断开，并清掉本客户端的系统代理。"
       "未结束其它进程。"},
      {"tun mode, a web proxy with an empty server", "tun", with(own_tun), with(own_tun),
       proxy("", 0),
       "系统代理被设为 系统代理已开启。本客户端的 TUN "
       "模式没有写系统代理。已断开，并清掉本客户端的系统代理和 "
       "TUN 路由。未结束其它进程。"},
      {"tun mode, 128.0/1 shows up on utun7",
       "tun",
       with(own_tun),
       with({route("128.0/1", "utun7")}, with(own_tun)),
       {},
       "128.0.0.0/1 已改到 utun7，不是本客户端的 utun198。已断开，并清掉本客户端的系统代理和 TUN "
       "路由。"
       "未结束其它进程。"},
      {"rule mode, a foreign client installs 1/8 on utun5", "rule", base,
       with({route("1", "utun5")}), own,
       "出现了本客户端没有写的 TUN 路由 1.0.0.0/8（utun5）。已断开，并清掉本客户端的系统代理。"
       "未结束其它进程。"},
      {"rule mode, a route on our own device fires too", "rule", base,
       with({route("2/7", "utun198")}), own,
       "出现了本客户端没有写的 TUN 路由 2.0.0.0/7（utun198）。已断开，并清掉本客户端的系统代理。"
       "未结束其它进程。"},
      {"tun mode, our routes are gone",
       "tun",
       with(own_tun),
       base,
       {},
       "本客户端的 TUN 路由已不在 utun198 上。已断开，并清掉本客户端的系统代理和 TUN "
       "路由。未结束其它进程。"},
      {"rule mode, default moves to utun3", "rule", base, moved_default("utun3"), own,
       "默认路由已改到 "
       "utun3。不是本客户端写的。已断开，并清掉本客户端的系统代理。未结束其它进程。"},
      {"tun mode, default moves to utun3",
       "tun",
       with(own_tun),
       with(own_tun, moved_default("utun3")),
       {},
       "默认路由已改到 utun3。不是本客户端写的。已断开，并清掉本客户端的系统代理和 TUN "
       "路由。未结束其它进程。"},
      {"default moves to en1", "rule", base, moved_default("en1"), own, std::nullopt},
      {"default moves to our device", "rule", base, moved_default("utun198"), own, std::nullopt},
      {"tun mode, all as we left it", "tun", with(own_tun), with(own_tun), {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool tun = std::string_view(row.mode) == "tun";
    // The simulated state carries over between rows, so routes and web proxy are both reset here.
    // TUN mode starts with the web proxy off.
    change([&](ms::MacState& s) {
      s.routes = row.start_routes;
      s.services[0].web = tun ? ms::ProxySetting{} : own;
    });
    // Must run between the two changes, because the guard compares the later state with this
    // snapshot.
    const RouteSnapshot snap = snapshot_tun_routes(*parse_connection_mode(row.mode));
    EXPECT_EQ(snap.in_tun, tun);
    change([&](ms::MacState& s) {
      s.routes = row.later_routes;
      s.services[0].web = row.later_web;
    });
    // Goes through the real readers, so a row also depends on the printed output being parsed
    // properly.
    auto now = read_proxy_and_routes();
    ASSERT_TRUE(now.ok()) << now.error();
    EXPECT_EQ(route_guard(snap, now->proxy, now->table), row.alarm);
  }
}

// Builds snapshot and tables by hand to reach cases without running a tool.
TEST(Routes, GuardNamesAnUnknownInterface) {
  RouteSnapshot snap{"utun198", "en0", {"0.0.0.0/1"}, true};
  RouteTable table;
  add_route_entry(table, "0/1", " ", "198.18.0.1");
  EXPECT_EQ(
      route_guard(snap, std::nullopt, table),
      "0.0.0.0/1 已改到 未知网卡，不是本客户端的 utun198。已断开，并清掉本客户端的系统代理和 TUN "
      "路由。未结束其它进程。");
  // A snapshot taken without a default route: a TUN-like default fires, others do not.
  RouteSnapshot none{"utun198", "", {}, false};
  RouteTable moved;
  add_route_entry(moved, "default", "Meta", "");
  // The same proxy passes silently with the en0 table below, so this alarm can only come from the
  // default route on "Meta".
  EXPECT_TRUE(route_guard(none, SystemProxy{"::1", 7899}, moved).has_value());
  RouteTable plain;
  add_route_entry(plain, "default", "en0", "");
  EXPECT_EQ(route_guard(none, SystemProxy{"::1", 7899}, plain), std::nullopt);
}

}  // namespace
}  // namespace vorla::desktop
