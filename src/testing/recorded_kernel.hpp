// RecordedKernel: a KernelRig whose stand-in kernel runs on the rig's ephemeral ports and is
// recorded in a KernelState of the test's own as a successful start records it (controller,
// secret, mode, route snapshot, launch), with the simulated Mac's system proxy pointed at the
// program's mixed port in rule and global mode. For the status poll, the mode switch, the delay
// test and the exit probes, which need only the record and the controller. One thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_launch.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/shell/connection_log.hpp"
#include "kernel_rig.hpp"
#include "process_end.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop::testing {

// Whether every thread of the process is stopped ("T" in its stat line).
inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return false;
  bool any = false;
  for (const auto& task : tasks) {
    const std::string stat = testsupport::read_file(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') {
      return false;
    }
    any = true;
  }
  return any;
}

class RecordedKernel : public KernelRig {
 protected:
  // Starts the stand-in on write_config(extra, behaviour) and records it in `mode`.
  void start(const std::string& mode = "rule", const std::string& extra = "",
             const std::string& behaviour = "") {
    write_config(extra, behaviour);
    auto launched = launch_kernel(paths().binary, paths().config, data(), false, site());
    ASSERT_TRUE(launched) << launched.error();
    KernelLaunch launch = std::move(launched).value();
    track(launch);
    pid_ = static_cast<pid_t>(launch_pid(launch));
    auto client = controller_client(std::chrono::milliseconds(200));
    ASSERT_TRUE(client);
    ASSERT_TRUE(testsupport::eventually(
        [&] { return controller_get(client.value(), controller(), kSecret, "/version").ok(); },
        std::chrono::seconds(10), std::chrono::milliseconds(10)))
        << "the stand-in's controller never answered";
    if (mode != "tun") {
      auto set = set_system_proxy(data(), kMixedPort);
      ASSERT_TRUE(set) << set.error();
    }
    auto running = std::make_shared<RunningKernel>();
    running->controller = controller();
    running->secret = kSecret;
    running->mode = parse_connection_mode(mode).value();
    running->routes = std::make_shared<const RouteSnapshot>(snapshot_tun_routes(running->mode));
    running->sample_at = std::chrono::steady_clock::now();
    running->pid = launch_pid(launch);
    running->launch = std::move(launch);
    state_.update([&](KernelState& k) { k.running_kernel = running; });
  }

  [[nodiscard]] pid_t kernel_pid() const { return pid_; }
  // Kills the kernel and waits until it has died (a zombie, since its reaper is the program).
  void kill_kernel() const { kill_and_wait_dead(kernel_pid()); }
  // SIGSTOP, then until every thread of the kernel has stopped: a stop signal takes effect when
  // each thread next runs, so on a busy machine a thread may still answer a request sent after
  // the kill(). Whether it stopped within 10 s. SIGCONT lets it go on.
  [[nodiscard]] bool stall_kernel() const {
    ::kill(kernel_pid(), SIGSTOP);
    return testsupport::eventually([&] { return all_threads_stopped(kernel_pid()); },
                                   std::chrono::seconds(10), std::chrono::milliseconds(2));
  }
  void resume_kernel() const { ::kill(kernel_pid(), SIGCONT); }
  [[nodiscard]] bool recorded() {
    return state_.update([](const KernelState& k) { return k.running_kernel != nullptr; });
  }
  [[nodiscard]] std::string recorded_mode() {
    return state_.update([](const KernelState& k) {
      return k.running_kernel ? std::string(to_text(k.running_kernel->mode)) : std::string();
    });
  }
  // The connection log's messages at `level`, oldest first.
  [[nodiscard]] std::vector<std::string> log_lines(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& e : load_connection_log_file(data())) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
  // What the kernel's controller answers for a GET, as JSON.
  [[nodiscard]] nlohmann::json controller_json(const std::string& path) const {
    auto client = controller_client(std::chrono::seconds(2));
    auto body = controller_get(client.value(), controller(), kSecret, path);
    return body ? nlohmann::json::parse(body.value(), nullptr, false) : nlohmann::json();
  }

  Guarded<KernelState> state_;
  pid_t pid_ = 0;
};

}  // namespace vorla::desktop::testing
