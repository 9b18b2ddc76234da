// vorla-connect-probe: the connect road in TUN mode as the desktop program runs it, for the test
// that needs a real helper. The test copies it into an application bundle as
// "Contents/MacOS/vorlane-client" and runs it as an unprivileged user, so that the helper sees the
// kind of caller it serves. The program's own test doors give the tools and the helper's socket;
// the helper's files lie under the test's system folder. One JSON line per step. Never installed.
//
//   vorla-connect-probe DATA HELPER_ROOT API_ORIGIN install
//       installs the helper behind the administrator prompt, as the first TUN start would
//   vorla-connect-probe DATA HELPER_ROOT API_ORIGIN road
//       signs in the demo account, connects in TUN mode, polls, switches to TUN mode again and then
//       live to rule mode, polling after each, disconnects; then connects in TUN mode again,
//       switches TUN off in the kernel and polls.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "client/http.hpp"
#include "desktop/account/commands.hpp"
#include "desktop/connection/connect_command.hpp"
#include "desktop/connection/mode_switch.hpp"
#include "desktop/connection/status_monitor.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_launch.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/occupy/network_services.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "fake_app.hpp"
#include "test_doors.hpp"

namespace {

namespace fs = std::filesystem;
namespace vd = vorla::desktop;

fs::path g_data;  // the data folder, set once in main

// The system proxy in effect, the routes on the TUN device as the tools report them now, and
// whether a system proxy backup is kept.
nlohmann::ordered_json network() {
  auto proxy = vd::read_system_proxies();
  auto table = vd::read_route_table();
  return {{"proxy", proxy ? vd::describe_system_proxy(proxy.value()) : proxy.error()},
          {"tun_routes", table ? vd::routes_on_interface(table.value(), vd::kTunDevice).size() : 0},
          {"backup", fs::exists(vd::proxy_backup_path(g_data))}};
}

void print(const char* step, const vd::KernelStatus& status) {
  nlohmann::ordered_json line{
      {"step", step},
      {"status", nlohmann::ordered_json::parse(vd::serialize_kernel_status(status))},
      {"network", network()}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

void print_switch(const char* step, const vorla::Status<std::string>& switched) {
  nlohmann::ordered_json line{{"step", step},
                              {"ok", switched.ok()},
                              {"error", switched ? "" : switched.error()},
                              {"network", network()}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
}

// PATCH /configs {"tun":{"enable":false}} to the recorded kernel, as another program might.
void switch_tun_off(vd::AppState& state) {
  const auto record = state.kernel_state.get().running_kernel;
  if (!record) return;
  auto client = vd::controller_client(std::chrono::seconds(2));
  vorla::HttpRequest patch;
  patch.post = true;
  patch.method_override = "PATCH";
  patch.url = vd::controller_url(record->controller, "/configs");
  patch.headers = {{"Authorization", vd::controller_authorization(record->secret)}};
  patch.body = R"({"tun":{"enable":false}})";
  (void)vorla::send_http(client.value().http(), patch);
}

}  // namespace

int main(int argc, char** argv) {
  vorla::desktop::apply_test_doors_from_env();
  if (argc != 5) {
    std::fputs("usage: vorla-connect-probe DATA HELPER_ROOT API_ORIGIN install|road\n", stderr);
    return 2;
  }
  const fs::path data = argv[1];
  g_data = data;
  const fs::path helper_root = argv[2];
  vd::StartSite site = vd::StartSite::current();
  site.kernel.helper_kernel = helper_root / "tunhelper/mihomo";
  site.kernel.helper_log = helper_root / "tun-work/mihomo.log";

  if (std::string(argv[4]) == "install") {
    auto installed = vd::install_helper(site.kernel.install, vd::kHelperInstallPrompt);
    std::printf("%s\n", nlohmann::ordered_json({{"step", "install"},
                                                {"ok", installed.ok()},
                                                {"error", installed ? "" : installed.error()}})
                            .dump()
                            .c_str());
    return installed ? 0 : 1;
  }

  vd::AppState state(data, std::nullopt);
  vd::testing::FakeApp app(data);
  vd::CommandContext ctx{state, app};
  auto login = vd::cmd_login(ctx, vd::LoginArgs{"demo@vorlanix.test", "demo-pass-1", argv[3]});
  if (!login || login.value().value("ok", false) != true) {
    std::fputs("vorla-connect-probe: the sign-in failed\n", stderr);
    return 1;
  }

  print("connect", vd::connect_kernel(state, "tun", "", site));
  print("poll", vd::monitor_kernel(state.kernel_state, data, site.kernel));
  // "tun" again only sends the mode "rule" and takes a new route snapshot.
  print_switch("mode-tun", vd::set_kernel_mode(state.kernel_state, data, "tun"));
  print("poll-after-switch", vd::monitor_kernel(state.kernel_state, data, site.kernel));
  print_switch("mode-rule", vd::set_kernel_mode(state.kernel_state, data, "rule"));
  print("poll-rule", vd::monitor_kernel(state.kernel_state, data, site.kernel));
  print("disconnect", vd::disconnect_cleanup(state.kernel_state, data, site.kernel));

  print("connect-again", vd::connect_kernel(state, "tun", "", site));
  switch_tun_off(state);
  print("poll-tun-off", vd::monitor_kernel(state.kernel_state, data, site.kernel));
  print("after", vd::monitor_kernel(state.kernel_state, data, site.kernel));
  return 0;
}
