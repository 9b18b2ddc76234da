#include "kernel_standin/kernel.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "config.hpp"
#include "connections.hpp"
#include "controller.hpp"
#include "log.hpp"
#include "mixed_server.hpp"
#include "proxies.hpp"
#include "route_table.hpp"
#include "tun.hpp"

namespace vorla::kernel_standin {
namespace {

// The release is spelled out in this text, while the start-up log line takes it from
// kPinnedVersion, so a change to one does not reach the other.
constexpr const char* kHelp = R"(vorla-kernel-standin: a STAND-IN for the proxy kernel, not the real kernel.
It answers as kernel release v1.19.33 so that the client and the TUN helper can be tested on a
machine where the real kernel cannot run. It relays every connection directly and never touches
the machine's network: its TUN device and routes are simulated in the stand-in macOS tools' state.

Usage: vorla-kernel-standin -d DIR -f CONFIG
  -d DIR     home folder of the kernel (default: the folder of CONFIG)
  -f CONFIG  YAML configuration (default: DIR/config.yaml)
  -h, --help this text

Configuration keys it acts on: mixed-port, external-controller, secret, mode, tun (enable,
device, stack, auto-route), sniffer.enable, proxies, proxy-groups, rules. Other keys are ignored.
Test behaviours, under the top-level key x-standin:
  slow-start-ms: N      wait N ms before opening any port
  no-controller: true   never open the controller
  wrong-version: true   report another release (or give the version text)
  sniffing-off: true    report sniffing off
  tun-fail: true        fail every TUN start (or give the reason text)
  ignore-sigterm: true  stay running on SIGTERM
  die-after-ms: N       exit with status 3 after N ms, leaving routes behind as a crash does
  tools-dir: PATH       folder of the stand-in macOS tools whose routing table gets the TUN routes
)";

// After a successful parse without help, dir and config are both filled in; with help set they may
// be empty.
struct Args {
  std::string dir;
  std::string config;
  bool help = false;
};

// Answers nullopt, with the reason on stderr, for an unknown argument or for a -d or -f that comes
// last without a value. A repeated option keeps its last value.
std::optional<Args> parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if ((arg == "-d" || arg == "-f") && i + 1 < argc) {
      (arg == "-d" ? a.dir : a.config) = argv[++i];
    } else {
      std::fprintf(stderr, "vorla-kernel-standin: bad argument '%s'\n", arg.c_str());
      return std::nullopt;
    }
  }
  // Checked after the loop, so a bad argument still fails next to --help, but before the folder
  // checks, so --help works alone.
  if (a.help) return a;
  if (a.dir.empty() && a.config.empty()) {
    std::fprintf(stderr, "vorla-kernel-standin: give -d DIR and/or -f CONFIG\n");
    return std::nullopt;
  }
  // "-d /tmp/k" alone gives the configuration /tmp/k/config.yaml.
  if (a.config.empty()) a.config = (std::filesystem::path(a.dir) / "config.yaml").string();
  // "-f /tmp/k/a.yaml" alone gives /tmp/k. A bare "a.yaml" has an empty parent path, which would
  // fail the folder check later, so it becomes the current folder.
  if (a.dir.empty()) {
    a.dir = std::filesystem::path(a.config).parent_path().string();
    if (a.dir.empty()) a.dir = ".";
  }
  return a;
}

// Knows just the three signals that run_kernel blocks; whatever is not SIGTERM or SIGINT reads as
// SIGHUP.
const char* signal_name(int sig) {
  return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
}

// Puts each active test behaviour in the log, so that a provoked failure can be told from a real
// one.
void log_behaviours(const TestBehaviour& b) {
  if (b.slow_start_ms > 0) log_warning("x-standin: slow start, " + std::to_string(b.slow_start_ms) + " ms");
  if (b.no_controller) log_warning("x-standin: no controller");
  if (b.wrong_version) log_warning("x-standin: reports version " + *b.wrong_version);
  if (b.sniffing_off) log_warning("x-standin: reports sniffing off");
  if (b.tun_fail) log_warning("x-standin: TUN starts fail");
  if (b.ignore_sigterm) log_warning("x-standin: ignores SIGTERM");
  if (b.die_after_ms) log_warning("x-standin: dies after " + std::to_string(*b.die_after_ms) + " ms");
}

}  // namespace

// Exit statuses: 0 for help or a stop by signal, 1 for a bad home folder or configuration, 2 for
// bad arguments, and 3 from the die-after-ms thread. A port that cannot be bound is logged and
// does not end the process.
int run_kernel(int argc, char** argv) {
  const auto args = parse_args(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: vorla-kernel-standin -d DIR -f CONFIG (a stand-in kernel; see --help)\n");
    return 2;
  }
  if (args->help) {
    std::fputs(kHelp, stdout);
    return 0;
  }

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // A blocked signal stays pending, so one that arrives while the configuration loads is not lost:
  // the first wait below takes it.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  log_warning(std::string("vorla-kernel-standin: this is a stand-in for the proxy kernel, not the real kernel (answers as ") +
              kPinnedVersion + ")");
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as "not a folder" instead
  // of throwing.
  if (!std::filesystem::is_directory(args->dir, ec)) {
    log_line(LogLevel::Fatal, "home folder " + args->dir + " is not a folder");
    return 1;
  }
  log_info("loading configuration " + args->config);
  auto loaded = load_config(args->config);
  if (!loaded) {
    log_line(LogLevel::Fatal, "Parse config error: " + loaded.error());
    return 1;
  }
  // Must outlive everything below: b refers into it, and the controller's view keeps a reference
  // to it.
  const StandinConfig config = std::move(loaded).value();
  for (const auto& w : config.warnings) log_warning(w);
  const TestBehaviour& b = config.behaviour;
  log_behaviours(b);

  // Started ahead of the slow start, so the N ms include that wait. The thread is detached and
  // captures its number by value, because run_kernel may return first. _exit runs no destructors
  // and no tun.down(), which is what leaves the routes behind.
  if (b.die_after_ms) {
    std::thread([ms = *b.die_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      log_error("x-standin: exiting after " + std::to_string(ms) + " ms as configured");
      ::_exit(3);
    }).detach();
  }
  // A stop signal during the slow start ends the process at once, as it would a real start.
  if (b.slow_start_ms > 0) {
    // A fixed deadline: an ignored SIGTERM wakes the loop, but the remaining time is worked out
    // anew and the wait does not grow.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.slow_start_ms);
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) break;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // timespec needs the nanoseconds below one second: 1500 ms becomes 1 s and 500000000 ns.
      const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      const int sig = sigtimedwait(&stop_signals, nullptr, &wait);
      // The time ran out or the wait was interrupted; the check at the top of the loop tells
      // which.
      if (sig < 0) continue;
      if (sig == SIGTERM && b.ignore_sigterm) {
        log_warning("x-standin: ignoring SIGTERM");
        continue;
      }
      log_info(std::string("stopping on ") + signal_name(sig) + " before the start completed");
      return 0;
    }
  }
  if (config.allow_lan) log_warning("allow-lan is set; the stand-in still listens on 127.0.0.1 only");

  // These three are declared before the server and the controller that refer to them, so they are
  // destroyed after them.
  ProxySet proxies(config);
  ConnectionTable table;
  TunDevice tun(config.tun, b.tun_fail, tools_folder(b.tools_dir));

  MixedServer mixed(proxies, table);
  // Stays 0 when no mixed port is configured or its bind fails, and the controller's view carries
  // that 0.
  std::uint16_t mixed_port = 0;
  if (config.mixed_port) {
    auto bound = mixed.bind(*config.mixed_port);
    if (bound) {
      mixed_port = *bound;
      mixed.start();
      log_info("Mixed(http+socks) proxy listening at: 127.0.0.1:" + std::to_string(mixed_port));
    } else {
      log_error("Start Mixed(http+socks) server error: listen tcp 127.0.0.1:" +
                std::to_string(*config.mixed_port) + ": bind: " + bound.error());
    }
  }

  // The result is dropped on purpose: a TUN that fails to start does not stop the kernel.
  if (config.tun.enable) (void)tun.up();

  // Built after the mixed bind, because it copies the port actually bound. Sniffing is shown as on
  // if the configuration enables it and the test behaviour does not hide it.
  ControllerView view{config, proxies, table, tun, mixed_port,
                      b.wrong_version.value_or(kPinnedVersion), config.sniffing && !b.sniffing_off};
  Controller controller(view);
  if (config.controller_host && !b.no_controller) {
    // An IPv6 host gets brackets for the log, "::1" becoming "[::1]:9090"; bind() receives it
    // without them.
    const std::string shown = (config.controller_host->find(':') != std::string::npos
                                   ? "[" + *config.controller_host + "]"
                                   : *config.controller_host);
    auto bound = controller.bind(*config.controller_host, config.controller_port);
    if (bound) {
      controller.start();
      log_info("RESTful API listening at: " + shown + ":" + std::to_string(*bound));
    } else {
      log_error("Start RESTful API server error: listen tcp " + shown + ":" +
                std::to_string(config.controller_port) + ": bind: " + bound.error());
    }
  }
  log_info("stand-in kernel running, mode " + proxies.mode());

  int sig = 0;
  for (;;) {
    // Takes the signal on this thread, so the shutdown below is ordinary code and not limited to
    // what a signal handler may call.
    if (sigwait(&stop_signals, &sig) != 0) continue;
    if (sig == SIGTERM && b.ignore_sigterm) {
      log_warning("x-standin: ignoring SIGTERM");
      continue;
    }
    break;
  }
  log_info(std::string("stopping on ") + signal_name(sig));
  // Routes first: a caller that escalates to SIGKILL soon after SIGTERM must not find them left.
  tun.down();
  // Can take some three seconds while open connections wind down, which is why the routes are
  // already gone by now.
  mixed.stop();
  controller.stop();
  log_info("stand-in kernel stopped");
  return 0;
}

}  // namespace vorla::kernel_standin
