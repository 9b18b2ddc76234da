// The connect road against the kernel alone, each figure a ratio measured in one run:
//   1. connect_kernel in rule mode (call to "on") against spawning the installed stand-in kernel
//      on the same configuration and getting its first controller answer, plus the proxy set
//      runs of that connect (the twelve for two services) done back to back by the bench;
//   2. disconnect (to the system proxy restored and the mixed port free) against stopping the
//      stand-in alone (SIGTERM to the mixed port free), plus that disconnect's restore runs
//      back to back;
//   3. the desktop program's CPU time of one kernel_status poll, and its tool runs per poll.
// A benchmark, not a test: run it by hand, as root or where a user namespace may be made
// (`<build>/bin/vorla-bench-connect [ROUNDS]`). It moves into a network namespace of its own, so
// the fixed ports of the program are its own, and runs on a private copy of the stand-in tools.
// VORLA_BENCH_STEPS=1 prints when each start step ended; VORLA_BENCH_PARTS=1 splits the poll's
// CPU time (the route guard's tool runs, the controller read) and times the subscription refresh;
// VORLA_BENCH_POLLS=N sets the number of polls measured in each round (default 50).
//
// The last lines are for scripts/bench (medians, min and max over the rounds):
//   ROW connect ms MEDIAN MIN MAX FLOOR_MEDIAN FLOOR_MIN FLOOR_MAX [note]
//   ROW disconnect ms ...
//   ROW kernel_status ms MEDIAN MIN MAX - - - tool runs per poll N
// or "SKIP NAME REASON" for each when it cannot measure. It always exits 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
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

// Every program the desktop code starts goes through base's posix_spawn; this definition, in the
// executable, is the one its call binds to, so the bench can count the tool runs of a poll.
std::atomic<long> g_spawns{0};

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  using Real = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*,
                       const posix_spawnattr_t*, char* const[], char* const[]);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "posix_spawn"));
  g_spawns.fetch_add(1, std::memory_order_relaxed);
  return real(pid, path, actions, attr, argv, envp);
}

namespace {

namespace fs = std::filesystem;
using namespace vorla;
using namespace vorla::desktop;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

void print_row(const char* name, const Stats& s, const Stats& floor, const std::string& note) {
  std::printf("ROW %s ms %.3f %.3f %.3f %.3f %.3f %.3f %s\n", name, s.median, s.min, s.max,
              floor.median, floor.min, floor.max, note.c_str());
}

int skip_all(const std::string& why) {
  for (const char* row : {"connect", "disconnect", "kernel_status"}) {
    std::printf("SKIP %s %s\n", row, why.c_str());
  }
  return 0;
}

using ToolCalls = std::vector<std::vector<std::string>>;

// The networksetup runs logged since the last call that change a setting ("-set..."), in order;
// the log is emptied.
ToolCalls take_set_runs(const macos_standin::StateFile& state) {
  ToolCalls sets;
  (void)state.update([&](macos_standin::MacState& mac) {
    for (auto& call : mac.networksetup_calls) {
      if (!call.empty() && call.front().rfind("-set", 0) == 0) sets.push_back(std::move(call));
    }
    mac.networksetup_calls.clear();
    return true;
  });
  return sets;
}

// The same runs done by the bench, back to back, through the program's own runner.
double replay_ms(const fs::path& networksetup, const ToolCalls& runs) {
  const auto start = Clock::now();
  for (const auto& args : runs) {
    (void)run_program(networksetup, args,
                      {.out = ChildStream::Discard, .err = ChildStream::Discard});
  }
  return ms_since(start);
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
    return skip_all("needs a network namespace of its own: " + why);
  }
  testsupport::TempDir root("vorla-bench-connect");
  const fs::path tools = root.path() / "tools";
  if (auto made = macos_standin::make_tools_folder(macos_standin::built_tools_dir(), tools);
      !made) {
    return skip_all(made.error());
  }
  const macos_standin::StateFile mac(tools);
  ::setenv("VORLANE_TOOLS_DIR", tools.c_str(), 1);
  replace_tool_paths(ToolPaths::in_folder(tools));
  auto dev = vorla::testing::DevServiceProcess::start();
  if (!dev) return skip_all(dev.error());
  const fs::path data = root.path() / "data";
  AppState state(data, std::nullopt);
  desktop::testing::FakeApp app(data);
  CommandContext ctx{state, app};
  auto login = cmd_login(ctx, LoginArgs{"demo@vorlanix.test", "demo-pass-1", dev->origin()});
  if (!login || login.value()["ok"] != true) return skip_all("sign-in failed");

  std::vector<double> connect, disconnect, spawn, stop;
  std::size_t set_count = 0, restore_count = 0;
  for (int i = 0; i <= rounds; ++i) {
    (void)take_set_runs(mac);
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
    if (on.phase != KernelPhase::On) return skip_all("connect failed: " + on.message);
    const ToolCalls sets = take_set_runs(mac);
    t = Clock::now();
    const KernelStatus off = disconnect_cleanup(state.kernel_state, data);
    const double d = ms_since(t);
    if (off.phase != KernelPhase::Off) return skip_all("disconnect failed: " + off.message);
    const ToolCalls restores = take_set_runs(mac);
    const Alone alone = kernel_alone(data);
    // Set, then restore: the simulated Mac ends as the disconnect left it.
    const double set_ms = replay_ms(tools / "networksetup", sets);
    const double restore_ms = replay_ms(tools / "networksetup", restores);
    (void)take_set_runs(mac);
    if (i == 0) continue;  // the first round installs the kernel cache and warms the page cache
    connect.push_back(c);
    disconnect.push_back(d);
    spawn.push_back(alone.start_ms + set_ms);
    stop.push_back(alone.stop_ms + restore_ms);
    set_count = sets.size();
    restore_count = restores.size();
  }

  (void)connect_kernel(state, "rule", "");
  const int polls =
      std::getenv("VORLA_BENCH_POLLS") ? std::atoi(std::getenv("VORLA_BENCH_POLLS")) : 50;
  (void)monitor_kernel(state.kernel_state, data);
  std::vector<double> per_poll;
  const long spawns_before = g_spawns.load();
  for (int r = 0; r < rounds; ++r) {
    const double before = cpu_ms();
    for (int i = 0; i < polls; ++i) (void)monitor_kernel(state.kernel_state, data);
    per_poll.push_back((cpu_ms() - before) / polls);
  }
  const double runs_per_poll =
      static_cast<double>(g_spawns.load() - spawns_before) / (static_cast<double>(polls) * rounds);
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

  const Stats c = stats(connect), cf = stats(spawn), d = stats(disconnect), df = stats(stop);
  const Stats p = stats(per_poll);
  std::printf("rounds %d (medians)\n", rounds);
  std::printf(
      "connect (rule, call to on)   %8.1f ms   kernel alone to first answer + %zu set runs "
      "%7.1f ms   ratio %.2f (goal <= 1.5)\n",
      c.median, set_count, cf.median, c.median / cf.median);
  std::printf(
      "disconnect (proxy, port)     %8.1f ms   kernel alone stopped + %zu restore runs "
      "%7.1f ms   ratio %.2f (goal <= 1.15)\n",
      d.median, restore_count, df.median, d.median / df.median);
  std::printf("kernel_status CPU per poll   %8.3f ms   tool runs per poll %.1f   (goal <= 1 ms)\n",
              p.median, runs_per_poll);
  print_row("connect", c, cf, "floor: kernel alone + " + std::to_string(set_count) + " set runs");
  print_row("disconnect", d, df,
            "floor: kernel stopped + " + std::to_string(restore_count) + " restore runs");
  char runs[64];
  std::snprintf(runs, sizeof runs, "tool runs per poll %.1f", runs_per_poll);
  std::printf("ROW kernel_status ms %.3f %.3f %.3f - - - %s\n", p.median, p.min, p.max, runs);
  return 0;
}
