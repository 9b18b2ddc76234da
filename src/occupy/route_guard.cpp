// The route guard: the checks in their fixed order; the first that fires gives the alarm. Every
// alarm says that no other process was ended: the client only disconnects itself.
#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/process/process_waits.hpp"

namespace vorla::desktop {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return equals_ascii_nocase(trim_white_space(a), trim_white_space(b));
}

std::string interface_text(const RouteEntry& e) {
  const std::string_view name = trim_white_space(e.interface);
  return name.empty() ? "未知网卡" : std::string(e.interface);
}

}  // namespace

std::optional<std::string> route_guard(const RouteSnapshot& snapshot,
                                       const std::optional<SystemProxy>& proxy,
                                       const RouteTable& table) {
  const std::string& device = snapshot.tun_device;
  const char* cleared =
      snapshot.in_tun ? "并清掉本客户端的系统代理和 TUN 路由。" : "并清掉本客户端的系统代理。";
  // The system proxy.
  if (snapshot.in_tun && proxy) {
    return "系统代理被设为 " + describe_system_proxy(proxy) +
           "。本客户端的 TUN 模式没有写系统代理。已断开，并清掉本客户端的系统代理和 TUN "
           "路由。未结束其它进程。";
  }
  if (!snapshot.in_tun && (!proxy || !is_own_proxy(proxy->host, proxy->port))) {
    return "系统代理已变成 " + describe_system_proxy(proxy) +
           "，不是本客户端写下的 127.0.0.1:" + std::to_string(kMixedPort) +
           "。已断开，并清掉本客户端的系统代理。未结束其它进程。";
  }
  // Split-default routes.
  if (snapshot.in_tun) {
    for (const auto& e : table.entries) {
      if (trim_white_space(e.interface).empty() || !same_name(e.interface, device)) {
        return e.destination + " 已改到 " + interface_text(e) + "，不是本客户端的 " + device +
               "。已断开，并清掉本客户端的系统代理和 TUN 路由。未结束其它进程。";
      }
    }
  } else if (!table.entries.empty()) {
    // Outside TUN mode the client writes no such route, not even on its own device.
    const RouteEntry& e = table.entries.front();
    return "出现了本客户端没有写的 TUN 路由 " + e.destination + "（" + interface_text(e) +
           "）。已断开，并清掉本客户端的系统代理。未结束其它进程。";
  }
  // The client's own routes gone.
  if (snapshot.in_tun && !snapshot.tun_routes.empty() &&
      routes_on_interface(table, device).empty()) {
    return "本客户端的 TUN 路由已不在 " + device +
           " 上。已断开，并清掉本客户端的系统代理和 TUN 路由。未结束其它进程。";
  }
  // The default route moved to another TUN-like device.
  if (table.default_route) {
    const std::string& now = table.default_route->interface;
    const bool moved =
        snapshot.default_interface.empty() || !equals_ascii_nocase(snapshot.default_interface, now);
    if (moved && is_tun_interface(now) && !same_name(now, device)) {
      return "默认路由已改到 " + now + "。不是本客户端写的。已断开，" + cleared +
             "未结束其它进程。";
    }
  }
  return std::nullopt;
}

}  // namespace vorla::desktop
