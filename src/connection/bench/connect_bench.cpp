// The connect road against the kernel alone, each figure a ratio measured in one run:
//   1. connect_kernel in rule mode (call to "on") against spawning the installed stand-in kernel
//      on the same configuration and getting its first controller answer;
//   2. disconnect (to the system proxy restored and the mixed port free) against stopping the
//      stand-in alone (SIGTERM to the mixed port free);
//   3. the desktop program's CPU time of one kernel_status poll.
// A benchmark, not a test: run it by hand, as root or where a user namespace may be made
// (`<build>/bin/vorla-bench-connect [ROUNDS]`). It moves into a network namespace of its own, so
// the fixed ports of the program are its own, and runs on a private copy of the stand-in tools.
// VORLA_BENCH_STEPS=1 prints when each start step ended; VORLA_BENCH_PARTS=1 splits the poll's
// CPU time (the route guard's tool runs, the controller read) and times the subscription refresh;
// VORLA_BENCH_POLLS=N sets the number of polls measured (default 50).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel_config.hpp"
#include "desktop/account/account_commands.hpp"
#include "desktop/account/commands.hpp"
#include "desktop/connection/connect_command.hpp"
#include "desktop/connection/status_monitor.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "dev_service_process.hpp"
#include "fake_app.hpp"
#include "own_network.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vorla;
using namespace vorla::desktop;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string config_value(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    v.erase(0, v.find_first_not_of(" '\""));
    v.erase(v.find_last_not_of(" '\"\r") + 1);
    return v;
  }
  return "";
}

// The stand-in alone: spawned on the configuration the program wrote, until the controller's
// first answer; then stopped, until the mixed port is free.
struct Alone {
  double start_ms = 0;
  double stop_ms = 0;
};
Alone kernel_alone(const fs::path& data_dir) {
  const KernelPaths paths = kernel_paths(data_dir);
  std::ifstream in(paths.config);
  std::stringstream text;
  text << in.rdbuf();
  const std::string controller = config_value(text.str(), "external-controller");
  const std::string secret = config_value(text.str(), "secret");
  auto client = controller_client(std::chrono::milliseconds(200));
  Alone out;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(paths.binary.c_str(), paths.binary.c_str(), "-d", paths.dir.c_str(), "-f",
            paths.config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  while (!controller_get(client.value(), controller, secret, "/version")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  out.start_ms = ms_since(start);
  const auto stop = Clock::now();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  while (port_in_use(kMixedPort)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  out.stop_ms = ms_since(stop);
  return out;
}

double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (const std::string why = desktop::testing::enter_own_network(); !why.empty()) {
    std::cerr << "needs a network namespace of its own: " << why << "\n";
    return 1;
  }
  testsupport::TempDir root("vorla-bench-connect");
  const fs::path tools = root.path() / "tools";
  if (auto made = macos_standin::make_tools_folder(macos_standin::built_tools_dir(), tools);
      !made) {
    std::cerr << made.error() << "\n";
    return 1;
  }
  ::setenv("VORLANE_TOOLS_DIR", tools.c_str(), 1);
  replace_tool_paths(ToolPaths::in_folder(tools));
  auto dev = vorla::testing::DevServiceProcess::start();
  if (!dev) {
    std::cerr << dev.error() << "\n";
    return 1;
  }
  const fs::path data = root.path() / "data";
  AppState state(data, std::nullopt);
  desktop::testing::FakeApp app(data);
  CommandContext ctx{state, app};
  auto login = cmd_login(ctx, LoginArgs{"demo@vorlanix.test", "demo-pass-1", dev->origin()});
  if (!login || login.value()["ok"] != true) {
    std::cerr << "sign-in failed\n";
    return 1;
  }

  std::vector<double> connect, disconnect, spawn, stop;
  for (int i = 0; i <= rounds; ++i) {
    auto t = Clock::now();
    StartSite site = StartSite::current();
    if (std::getenv("VORLA_BENCH_STEPS")) {
      site.observer = [t](StartStep step, Guarded<KernelState>&, std::uint64_t) {
        std::fprintf(stderr, "  %-14s %7.1f ms\n", std::string(to_text(step)).c_str(), ms_since(t));
      };
    }
    const KernelStatus on = connect_kernel(state, "rule", "", site);
    const double c = ms_since(t);
    if (std::getenv("VORLA_BENCH_STEPS")) std::fprintf(stderr, "  answered       %7.1f ms\n", c);
    if (on.phase != KernelPhase::On) {
      std::cerr << "connect failed: " << on.message << "\n";
      return 1;
    }
    t = Clock::now();
    const KernelStatus off = disconnect_cleanup(state.kernel_state, data);
    const double d = ms_since(t);
    if (off.phase != KernelPhase::Off) {
      std::cerr << "disconnect failed: " << off.message << "\n";
      return 1;
    }
    const Alone alone = kernel_alone(data);
    if (i == 0) continue;  // the first round installs the kernel cache and warms the page cache
    connect.push_back(c);
    disconnect.push_back(d);
    spawn.push_back(alone.start_ms);
    stop.push_back(alone.stop_ms);
  }

  (void)connect_kernel(state, "rule", "");
  const int polls =
      std::getenv("VORLA_BENCH_POLLS") ? std::atoi(std::getenv("VORLA_BENCH_POLLS")) : 50;
  (void)monitor_kernel(state.kernel_state, data);
  const double before = cpu_ms();
  for (int i = 0; i < polls; ++i) (void)monitor_kernel(state.kernel_state, data);
  const double per_poll = (cpu_ms() - before) / polls;
  if (std::getenv("VORLA_BENCH_PARTS")) {
    double b = cpu_ms();
    for (int i = 0; i < polls; ++i) (void)read_proxy_and_routes();
    std::printf("  read_proxy_and_routes %.3f ms\n", (cpu_ms() - b) / polls);
    b = cpu_ms();
    for (int i = 0; i < polls; ++i) (void)kernel_config::read_dns_mode(data);
    std::printf("  read_dns_mode %.3f ms\n", (cpu_ms() - b) / polls);
    auto client = controller_client(std::chrono::seconds(2));
    std::ifstream in(kernel_paths(data).config);
    std::stringstream text;
    text << in.rdbuf();
    b = cpu_ms();
    for (int i = 0; i < polls; ++i)
      (void)controller_get(client.value(), config_value(text.str(), "external-controller"),
                           config_value(text.str(), "secret"), "/connections");
    std::printf("  GET /connections %.3f ms\n", (cpu_ms() - b) / polls);
    Session session = *state.session.get();
    const SessionAuth auth{session.auth_data, session.token};
    for (int i = 0; i < 3; ++i) {
      auto t0 = Clock::now();
      auto got =
          fetch_subscription(state, session, session.api_base, auth, "http://127.0.0.1:7899");
      std::printf("  refresh %.1f ms (%zu)\n", ms_since(t0), got.index());
      t0 = Clock::now();
      got = fetch_subscription(state, session, session.api_base, auth, std::nullopt);
      std::printf("  direct fetch %.1f ms (%zu)\n", ms_since(t0), got.index());
    }
  }
  (void)disconnect_cleanup(state.kernel_state, data);

  std::printf("rounds %d (medians)\n", rounds);
  std::printf(
      "connect (rule, call to on)   %8.1f ms   kernel alone to first answer %7.1f ms   "
      "ratio %.2f (goal <= 1.3)\n",
      median(connect), median(spawn), median(connect) / median(spawn));
  std::printf(
      "disconnect (proxy, port)     %8.1f ms   kernel alone stopped         %7.1f ms   "
      "ratio %.2f (goal <= 1.3)\n",
      median(disconnect), median(stop), median(disconnect) / median(stop));
  std::printf("kernel_status CPU per poll   %8.3f ms   (goal <= 1 ms)\n", per_poll);
  return 0;
}
