// vorla-kernel-probe: a stand-in desktop program for the kernel's process tests. The tests copy it
// into an application bundle as "Contents/MacOS/vorlane-client" and run it as an unprivileged
// user, so that the real helper sees the kind of caller it serves and a root-owned kernel is one
// this user may not signal. Each run makes the program's own calls (tools and helper socket from
// their test doors, the helper's files under the test's system folder) and prints one JSON line
// per step. Never installed.
//
//   vorla-kernel-probe DATA HELPER_ROOT MIXED_PORT tun CONTROLLER SECRET
//       the TUN start road: launch through the helper, the readiness wait on the helper's log,
//       then, when ready, the disconnect clean-up of the recorded kernel, else the stop and
//       restore of a failed start
//   vorla-kernel-probe DATA HELPER_ROOT MIXED_PORT disconnect-twice
//       two disconnect clean-ups without a record, as after a crash
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/app/hooks.hpp"
#include "desktop/kernel/kernel_launch.hpp"
#include "desktop/kernel/kernel_readiness.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "test_doors.hpp"

namespace {

namespace fs = std::filesystem;
namespace vd = vorla::desktop;

void print(const nlohmann::ordered_json& line) { std::printf("%s\n", line.dump().c_str()); }

void print_status(const char* step, const vd::KernelStatus& status) {
  print({{"step", step},
         {"status", nlohmann::ordered_json::parse(vd::serialize_kernel_status(status))}});
}

int tun_road(const fs::path& data, const vd::KernelSite& site, const std::string& controller,
             const std::string& secret) {
  const vd::KernelPaths paths = vd::kernel_paths(data);
  const std::uint64_t offset = vd::kernel_log_size(vd::watched_kernel_log(data, true, site));
  auto launched = vd::launch_kernel(paths.binary, paths.config, data, true, site);
  if (!launched) {
    print({{"step", "launch"}, {"error", launched.error()}});
    return 1;
  }
  vd::KernelLaunch launch = std::move(launched).value();
  print({{"step", "launch"}, {"pid", vd::launch_pid(launch)}});
  vorla::desktop::Guarded<vd::KernelState> state;
  const vd::Readiness ready = vd::wait_kernel_ready(
      launch, {data, site.mixed_port, controller, secret, offset, true, 0}, state, site);
  print({{"step", "ready"}, {"outcome", vd::to_text(ready.outcome)}, {"message", ready.message}});
  if (ready.outcome != vd::ReadinessOutcome::Ready) {
    auto stopped = vd::stop_kernel_child(launch, data, vd::TunOffTarget{controller, secret}, site);
    auto restored = vd::restore_system_proxy(data);
    print({{"step", "stop"},
           {"ok", stopped.ok()},
           {"error", stopped ? "" : stopped.error()},
           {"restored", restored.ok()}});
    return 0;
  }
  auto running = std::make_shared<vd::RunningKernel>();
  running->controller = controller;
  running->secret = secret;
  running->mode = vd::ConnectionMode::Tun;
  running->pid = vd::launch_pid(launch);
  running->launch = std::move(launch);
  state.update([&](vd::KernelState& k) { k.running_kernel = running; });
  print_status("disconnect", vd::disconnect_cleanup(state, data, site));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vorla::desktop::apply_test_doors_from_env();
  if (argc < 5) {
    std::fputs("usage: vorla-kernel-probe DATA HELPER_ROOT MIXED_PORT tun|disconnect-twice ...\n",
               stderr);
    return 2;
  }
  const fs::path data = argv[1];
  const fs::path helper_root = argv[2];
  vd::KernelSite site = vd::KernelSite::current();
  site.helper_kernel = helper_root / "tunhelper/mihomo";
  site.helper_log = helper_root / "tun-work/mihomo.log";
  site.mixed_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  const std::string mode = argv[4];
  if (mode == "tun" && argc == 7) return tun_road(data, site, argv[5], argv[6]);
  if (mode == "disconnect-twice" && argc == 5) {
    vorla::desktop::Guarded<vd::KernelState> state;
    print_status("first", vd::disconnect_cleanup(state, data, site));
    print_status("second", vd::disconnect_cleanup(state, data, site));
    return 0;
  }
  std::fputs("vorla-kernel-probe: unknown mode\n", stderr);
  return 2;
}
