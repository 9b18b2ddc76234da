// The occupancy check's judgement of routes, proxy and controllers.
#include <gtest/gtest.h>

#include "desktop/occupy/occupancy.hpp"

namespace vorla::desktop {
namespace {

// Feeds hand-built facts to the judgement and compares the whole verdict: its kind, the
// controllers to ask and the reason shown to the user. Nothing is read from the system or sent to
// a port. On the first pass a conflict with a usable controller yields SwitchOff with the targets;
// on the second pass, after they were asked, it yields no further targets, so asking cannot go
// round in circles.
constexpr const char* kTail = "已拒绝连接，内核未启动，系统路由未改动。";

RouteTable table_of(std::vector<std::pair<std::string, std::string>> routes) {
  RouteTable t;
  for (const auto& [dest, netif] : routes) add_route_entry(t, dest, netif, "gw");
  return t;
}

TEST(OccupancyAssessment, EachFindingAndItsReason) {
  const ForeignController clash{"Clash Verge", 9097, true, TunState::On, ControllerKind::Clash};
  const ForeignController clash_off{"Clash 控制口", 9090, true, TunState::Off,
                                    ControllerKind::Clash};
  const ForeignController clash_unknown{"Clash 控制口", 9090, true, TunState::Unknown};
  // The false here means that the controller wants credentials; it is named in a refusal but never
  // becomes a target.
  const ForeignController surge{"Surge", 6170, false, TunState::Unknown, ControllerKind::Surge};
  const ForeignController locked{"Clash Verge", 9097, false, TunState::Unknown};
  // The default route stays on en0, so only the two utun5 routes are foreign TUN routes.
  const auto foreign = table_of({{"1", "utun5"}, {"128.0/1", "utun5"}, {"default", "en0"}});
  using K = TunAssessment::Kind;
  struct Row {
    const char* name;
    std::optional<SystemProxy> proxy;
    RouteTable table;
    std::vector<ForeignController> controllers;
    bool second_pass;
    TunAssessment want;
  };
  // utun198 is our own device, compared without regard to case, and a default route on it is no
  // conflict. Routes are judged before the proxy: the row with both a foreign proxy and routes on
  // utun198 is refused for the routes. The second-pass refusal also names the controller that now
  // reads Off, since one that obeyed would look just like that.
  const Row rows[] = {
      {"nothing", std::nullopt, table_of({{"default", "en0"}}), {}, false, {}},
      {"own proxy", SystemProxy{"127.0.0.1", 7899}, {}, {clash}, false, {}},
      {"default on our own device",
       std::nullopt,
       table_of({{"default", "utun198"}}),
       {},
       false,
       {}},
      {"foreign proxy alone",
       SystemProxy{"10.0.0.2", 8080},
       {},
       {},
       false,
       {K::ForeignProxy, {}, ""}},
      {"foreign proxy and a controller",
       SystemProxy{"10.0.0.2", 8080},
       {},
       {clash},
       false,
       {K::SwitchOff, {clash}, ""}},
      {"foreign proxy, second pass",
       SystemProxy{"10.0.0.2", 8080},
       {},
       {clash},
       true,
       {K::ForeignProxy, {}, ""}},
      {"foreign routes, targets are on or unknown",
       std::nullopt,
       foreign,
       {clash, clash_off, clash_unknown, surge},
       false,
       {K::SwitchOff, {clash, clash_unknown}, ""}},
      {"foreign routes remain after asking",
       std::nullopt,
       foreign,
       {clash, clash_off, surge},
       true,
       {K::Refuse,
        {},
        std::string(
            "1.0.0.0/8 已由 utun5 占用。已尝试关闭 Clash Verge 127.0.0.1:9097、Clash 控制口 "
            "127.0.0.1:9090 的 TUN，但路由还在。") +
            kTail}},
      {"only controllers that want credentials",
       std::nullopt,
       foreign,
       {surge, locked},
       false,
       {K::Refuse,
        {},
        std::string("1.0.0.0/8 已由 utun5 占用。Surge 127.0.0.1:6170、Clash Verge 127.0.0.1:9097 "
                    "需要口令，无法关闭它的 TUN，也不能结束它的进程。") +
            kTail}},
      {"a controllable one with TUN off is no target",
       std::nullopt,
       foreign,
       {clash_off},
       false,
       {K::Refuse,
        {},
        std::string(
            "1.0.0.0/8 已由 utun5 占用。没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 "
            "TUN。") +
            kTail}},
      {"a route without interface",
       std::nullopt,
       table_of({{"0/1", ""}}),
       {},
       false,
       {K::Refuse,
        {},
        std::string(
            "0.0.0.0/1 已由 未知网卡 占用。没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 "
            "TUN。") +
            kTail}},
      {"foreign default on a TUN device",
       std::nullopt,
       table_of({{"default", "utun3"}}),
       {},
       false,
       {K::Refuse,
        {},
        std::string(
            "默认路由已由 utun3 占用。没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 "
            "TUN。") +
            kTail}},
      {"our own device still has routes",
       SystemProxy{"10.0.0.2", 8080},
       table_of({{"0/1", "utun198"}, {"128.0/1", "UTUN198"}}),
       {},
       false,
       {K::Refuse,
        {},
        "0.0.0.0/1 仍在本机设备 utun198 上。无法关掉这块 "
        "TUN，已拒绝连接，内核未启动，系统路由未改动。"}},
      {"our own device, a target to ask",
       std::nullopt,
       table_of({{"0/1", "utun198"}}),
       {clash},
       false,
       {K::SwitchOff, {clash}, ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = assess_tun_occupancy(row.proxy, row.table, row.controllers, row.second_pass);
    // Compared as text first, so that a mismatch prints the names of the kinds.
    EXPECT_EQ(to_text(got.kind), to_text(row.want.kind));
    EXPECT_EQ(got, row.want);
  }
}

}  // namespace
}  // namespace vorla::desktop
