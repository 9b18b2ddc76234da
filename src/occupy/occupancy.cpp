#include "desktop/occupy/occupancy.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "tool_reads.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPortPoll{40};
constexpr milliseconds kPortWait{2000};
constexpr milliseconds kAfterSwitchOff{200};
constexpr std::uint16_t kControllerPort = 9090;
constexpr std::uint16_t kFallbackControllerPort = 33210;

constexpr std::string_view kNotStarted = "已拒绝连接，内核未启动，系统路由未改动。";

std::string port_busy_text() {
  return "127.0.0.1:" + std::to_string(kMixedPort) +
         " 已有监听。为避免重复启动内核，已拒绝连接。网络未改动。";
}

bool same_name(std::string_view a, std::string_view b) {
  return equals_ascii_nocase(trim_white_space(a), trim_white_space(b));
}

std::string interface_text(std::string_view name) {
  return trim_white_space(name).empty() ? "未知网卡" : std::string(name);
}

std::string listed(const std::vector<const ForeignController*>& list) {
  std::string out;
  for (const auto* c : list) {
    if (!out.empty()) out += "、";
    out += c->name + " 127.0.0.1:" + std::to_string(c->port);
  }
  return out;
}

// Sleeps whole intervals on the monotonic clock; an interrupted sleep goes on for its rest.
void pause(milliseconds d) { std::this_thread::sleep_for(d); }

// Polls until the mixed port is free (true) or two seconds have passed since the first check.
bool wait_mixed_port_free(const ToolPaths& tools) {
  const auto start = Clock::now();
  while (true) {
    if (!port_in_use(kMixedPort, tools)) return true;
    if (Clock::now() - start >= kPortWait) return false;
    pause(kPortPoll);
  }
}

bool pid_alive(std::optional<std::uint32_t> pid, const ToolPaths& tools) {
  return pid && process_alive(*pid) && !process_is_zombie(*pid, tools);
}

// Phase 1: the mixed port. None: go on, the port found free by the last read.
std::optional<std::string> clear_mixed_port(const std::filesystem::path& data_dir,
                                            const OccupancyOptions& options,
                                            const ToolPaths& tools) {
  if (!port_in_use(kMixedPort, tools)) return std::nullopt;
  const auto recorded = read_pid_file(data_dir);
  if (!recorded) return port_busy_text();  // a listener this client never started
  if (pid_alive(recorded, tools)) {
    const auto again = read_pid_file(data_dir);
    const auto self = static_cast<std::uint32_t>(::getpid());
    if (!again || *again == self) return port_busy_text();
    // Stopped on the word of the pid file only while it still runs one of our kernels.
    if (kernel_pid_identity(*again, data_dir) != PidIdentity::Kernel) return port_busy_text();
    if (!options.stop_leftover_kernel) return port_busy_text();
    if (auto stopped = options.stop_leftover_kernel(data_dir, *again); !stopped) {
      return stopped.error();
    }
  }
  if (!wait_mixed_port_free(tools)) return port_busy_text();
  return std::nullopt;
}

// One pass's reads, made at once: the proxies, the route table, and the socket table that phase
// 4 asks about the controller's ports (ports that nothing in phases 2 and 3 changes).
struct PassReads {
  Result<ProxyReading, std::string> proxies;
  Result<RouteTable, std::string> routes;
  PortTable ports;
};
PassReads read_pass(const ToolPaths& tools) {
  auto routes = occupy_detail::start_read([] { return read_route_table(); });
  auto ports = occupy_detail::start_read([tools] { return PortTable::read(tools); });
  auto proxies = read_proxy_reading();
  return PassReads{std::move(proxies), routes.get(), ports.get()};
}

}  // namespace

std::string_view to_text(TunAssessment::Kind kind) {
  switch (kind) {
    case TunAssessment::Kind::Clear:
      return "Clear";
    case TunAssessment::Kind::ForeignProxy:
      return "ForeignProxy";
    case TunAssessment::Kind::SwitchOff:
      return "SwitchOff";
    case TunAssessment::Kind::Refuse:
      return "Refuse";
  }
  return "Refuse";
}

TunAssessment assess_tun_occupancy(const std::optional<SystemProxy>& proxy, const RouteTable& table,
                                   std::span<const ForeignController> controllers,
                                   bool second_pass) {
  std::vector<const RouteEntry*> foreign_routes;
  for (const auto& e : table.entries) {
    if (trim_white_space(e.interface).empty() || !same_name(e.interface, kTunDevice)) {
      foreign_routes.push_back(&e);
    }
  }
  const auto own_routes = routes_on_interface(table, kTunDevice);
  const RouteEntry* foreign_default = nullptr;
  if (table.default_route && is_tun_interface(table.default_route->interface) &&
      !same_name(table.default_route->interface, kTunDevice)) {
    foreign_default = &*table.default_route;
  }
  std::vector<ForeignController> targets;
  for (const auto& c : controllers) {
    if (c.controllable && c.tun_state != TunState::Off) targets.push_back(c);
  }
  const bool may_switch_off = !targets.empty() && !second_pass;
  auto switch_off = [&] { return TunAssessment{TunAssessment::Kind::SwitchOff, targets, ""}; };
  auto refuse = [](std::string message) {
    return TunAssessment{TunAssessment::Kind::Refuse, {}, std::move(message)};
  };

  if (!foreign_routes.empty() || foreign_default) {
    if (may_switch_off) return switch_off();
    const std::string finding =
        !foreign_routes.empty()
            ? foreign_routes.front()->destination + " 已由 " +
                  interface_text(foreign_routes.front()->interface) + " 占用"
            : "默认路由已由 " + interface_text(foreign_default->interface) + " 占用";
    std::vector<const ForeignController*> controllable, locked;
    for (const auto& c : controllers) (c.controllable ? controllable : locked).push_back(&c);
    std::string reason;
    if (second_pass && !controllable.empty()) {
      reason = "已尝试关闭 " + listed(controllable) + " 的 TUN，但路由还在。";
    } else if (!locked.empty()) {
      reason = listed(locked) + " 需要口令，无法关闭它的 TUN，也不能结束它的进程。";
    } else {
      reason = "没有可关闭的控制口，无法在不结束进程的情况下关掉对方的 TUN。";
    }
    return refuse(finding + "。" + reason + std::string(kNotStarted));
  }
  if (!own_routes.empty()) {
    if (may_switch_off) return switch_off();
    return refuse(own_routes.front().destination + " 仍在本机设备 " + std::string(kTunDevice) +
                  " 上。无法关掉这块 TUN，" + std::string(kNotStarted));
  }
  if (proxy && !is_own_proxy(proxy->host, proxy->port)) {
    if (may_switch_off) return switch_off();
    return TunAssessment{TunAssessment::Kind::ForeignProxy, {}, ""};
  }
  return TunAssessment{};
}

Result<OccupancyPass, std::string> run_occupancy_check(const std::filesystem::path& data_dir,
                                                       std::optional<ConnectionMode> mode,
                                                       const OccupancyOptions& options) {
  const ToolPaths tools = active_tool_paths();
  if (auto refused = clear_mixed_port(data_dir, options, tools)) return fail(std::move(*refused));

  // Phase 2: other clients, in at most two passes. The mixed port was free at phase 1's last read.
  clear_stale_pid_files(data_dir, tools, PortState::Free, fs::path(kHelperKernelPath));
  std::vector<ForeignController> controllers;
  std::optional<SystemProxy> proxy;
  std::optional<PassReads> reads;
  TunAssessment last;
  for (int pass = 0; pass < 2; ++pass) {
    reads.emplace(read_pass(tools));
    if (!reads->proxies) {
      return fail("无法读取系统代理。" + reads->proxies.error() + std::string(kNotStarted));
    }
    proxy = proxy_in_effect(reads->proxies->services);
    if (!reads->routes) return fail(reads->routes.error() + std::string(kNotStarted));
    const RouteTable& table = *reads->routes;
    if (pass == 0) {
      last = assess_tun_occupancy(proxy, table, {}, false);
      if (last.kind != TunAssessment::Kind::Clear) {
        controllers = probe_control_ports(options.control_ports);
        last = assess_tun_occupancy(proxy, table, controllers, false);
      }
    } else {
      last = assess_tun_occupancy(proxy, table, controllers, true);
    }
    if (last.kind == TunAssessment::Kind::Refuse) return fail(last.message);
    if (last.kind != TunAssessment::Kind::SwitchOff) break;
    switch_off_foreign_tun(last.switch_off);
    pause(kAfterSwitchOff);
  }
  ProxyReading proxies = std::move(reads->proxies).value();

  // Phase 3: in TUN mode a foreign system proxy goes off, with a backup. (In rule and global mode
  // the client is about to set its own, with a backup, anyway.) A refusal from here on puts the
  // proxy back as it was found.
  if (last.kind == TunAssessment::Kind::ForeignProxy && mode == ConnectionMode::Tun) {
    auto refuse_restored = [&](std::string message) -> Result<OccupancyPass, std::string> {
      (void)restore_system_proxy(data_dir);
      return fail(std::move(message));
    };
    // The backup is saved before the first change (a failure to save it changes nothing); the
    // snapshot is the pass's read, which nothing has changed since.
    auto off = switch_off_system_proxies(data_dir, proxies);
    if (!off) {
      if (std::string_view(off.error()).starts_with(kBackupFailurePrefix)) return fail(off.error());
      return refuse_restored("系统代理仍是 " + describe_system_proxy(proxy) + "。无法关掉它。" +
                             off.error() + std::string(kNotStarted));
    }
    // The switch-off changed the proxies: read them afresh.
    auto after = read_proxy_reading();
    if (!after) {
      return refuse_restored("无法读取系统代理。" + after.error() + std::string(kNotStarted));
    }
    const std::optional<SystemProxy> still = proxy_in_effect(after->services);
    if (still && !is_own_proxy(still->host, still->port)) {
      return refuse_restored("系统代理仍是 " + describe_system_proxy(still) + "。" +
                             std::string(kNotStarted));
    }
    proxies = std::move(after).value();
  }

  // Phase 4: the controller port, from the last pass's socket table.
  if (!reads->ports.in_use(kControllerPort)) {
    return OccupancyPass{"127.0.0.1:" + std::to_string(kControllerPort), std::move(proxies)};
  }
  if (!reads->ports.in_use(kFallbackControllerPort)) {
    return OccupancyPass{"127.0.0.1:" + std::to_string(kFallbackControllerPort),
                         std::move(proxies)};
  }
  (void)restore_system_proxy(data_dir);
  return fail(std::string(
      "127.0.0.1:9090 和 127.0.0.1:33210 都已有监听。为避免结束其它进程或再次启动内核，已拒绝连接。"
      "网络未改动。"));
}

Result<std::string, std::string> check_occupancy(const std::filesystem::path& data_dir,
                                                 std::optional<ConnectionMode> mode,
                                                 const OccupancyOptions& options) {
  auto passed = run_occupancy_check(data_dir, mode, options);
  if (!passed) return fail(std::move(passed).error());
  return std::move(passed.value().controller);
}

}  // namespace vorla::desktop
