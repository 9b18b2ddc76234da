#include "desktop/connection/start_kernel.hpp"

#include "desktop/connection/mode_switch.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>

#include "client/api_base.hpp"
#include "client/kernel_config.hpp"
#include "desktop/connection/status_monitor.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/controller_send.hpp"
#include "desktop/kernel/geo_files.hpp"
#include "desktop/kernel/kernel_install.hpp"
#include "desktop/kernel/kernel_launch.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/kernel/leftover_kernels.hpp"
#include "desktop/occupy/occupancy.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/connection_log.hpp"
#include "desktop/shell/tasks.hpp"
#include "desktop/shell/override_slot.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kNodeSwitchLimit{3};

OverrideSlot<StartObserver>& replaced_observer() {
  static auto& slot = *new OverrideSlot<StartObserver>;
  return slot;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

KernelStatus refused_double_start() {
  KernelStatus s;
  s.ok = false;
  s.phase = KernelPhase::Failed;
  s.message = std::string(kAlreadyStartingText);
  return s;
}

// Clears `starting` when the start ends, however it ends.
class StartingFlag {
 public:
  explicit StartingFlag(Guarded<KernelState>& kernel_state) : kernel_state_(kernel_state) {}
  StartingFlag(const StartingFlag&) = delete;
  StartingFlag& operator=(const StartingFlag&) = delete;
  ~StartingFlag() {
    kernel_state_.update([](KernelState& k) { k.starting = false; });
  }

 private:
  Guarded<KernelState>& kernel_state_;
};

// One start after its entry decision: what it has begun, and how each way out undoes it.
class StartRun {
 public:
  StartRun(const fs::path& data_dir, std::string_view mode, std::uint64_t generation,
           Guarded<KernelState>& kernel_state, const StartSite& site)
      : data_dir_(data_dir),
        mode_text_(mode),
        mode_(parse_connection_mode(mode)),
        tun_(mode_ == ConnectionMode::Tun),
        generation_(generation),
        kernel_state_(kernel_state),
        site_(site),
        exceptions_at_entry_(std::uncaught_exceptions()) {}
  StartRun(const StartRun&) = delete;
  StartRun& operator=(const StartRun&) = delete;

  // A start that ends in an exception leaves no kernel and no system proxy of its own behind.
  ~StartRun() {
    if (std::uncaught_exceptions() <= exceptions_at_entry_ || committed_) return;
    try {
      stop();
      restore();
    } catch (...) {
    }
  }

  [[nodiscard]] bool tun() const { return tun_; }
  // The mode as the start was asked for it; the configuration refuses a text that names none.
  [[nodiscard]] const std::string& mode_text() const { return mode_text_; }
  // The mode; only asked for once the configuration is built (it then names one).
  [[nodiscard]] ConnectionMode mode() const { return mode_.value_or(ConnectionMode::Rule); }
  [[nodiscard]] std::optional<ConnectionMode> requested_mode() const { return mode_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }
  [[nodiscard]] const fs::path& data_dir() const { return data_dir_; }
  [[nodiscard]] const StartSite& site() const { return site_; }
  [[nodiscard]] Guarded<KernelState>& kernel_state() { return kernel_state_; }

  void observe(StartStep step) {
    if (site_.observer) site_.observer(step, kernel_state_, generation_);
  }
  // A disconnect or a newer start has moved the generation on: this start gives way.
  [[nodiscard]] bool cancelled() { return !generation_current(kernel_state_, generation_); }

  // Puts the system proxy back from its backup. Once this start has pointed it at the kernel, the
  // settings from before (the snapshot of set_system_proxy) are written back as the backup first
  // when none is left: a disconnect whose restore ran while the proxy was being set has deleted
  // the backup, and the services changed after it would otherwise keep the kernel's dead port.
  void restore() {
    if (proxy_before_) (void)save_proxy_backup(data_dir_, *proxy_before_);
    (void)restore_system_proxy(data_dir_);
  }
  void set_proxy_before(ProxyBackup before) { proxy_before_ = std::move(before); }
  // Stops the launched kernel (told to switch TUN off first in TUN mode); its result is ignored.
  void stop() {
    if (!launch_) return;
    std::optional<TunOffTarget> tun_off;
    if (tun_) tun_off = TunOffTarget{controller_, secret_};
    (void)stop_kernel_child(*launch_, data_dir_, tun_off, site_.kernel);
  }

  [[nodiscard]] KernelStatus cancel() const { return kernel_off_status(); }
  [[nodiscard]] KernelStatus failed(std::string_view text) const {
    return kernel_failed_status(data_dir_, text);
  }
  // After the launch: stop, restore, then the generation decides between "off" and the failure.
  [[nodiscard]] KernelStatus stop_restore_fail(std::string_view text) {
    stop();
    restore();
    if (cancelled()) return cancel();
    return failed(text);
  }
  [[nodiscard]] KernelStatus stop_restore_cancel() {
    stop();
    restore();
    return cancel();
  }

  void set_controller(std::string controller, std::string secret) {
    controller_ = std::move(controller);
    secret_ = std::move(secret);
  }
  void set_launch(KernelLaunch launch) { launch_ = std::move(launch); }
  [[nodiscard]] KernelLaunch& launch() { return *launch_; }
  // Hands the kernel over to its record: from then on whoever takes the record out stops it, and
  // this start undoes nothing more.
  [[nodiscard]] KernelLaunch commit() {
    committed_ = true;
    KernelLaunch launch = std::move(*launch_);
    launch_.reset();
    return launch;
  }

 private:
  const fs::path& data_dir_;
  const std::string mode_text_;
  const std::optional<ConnectionMode> mode_;
  const bool tun_;
  const std::uint64_t generation_;
  Guarded<KernelState>& kernel_state_;
  const StartSite& site_;
  const int exceptions_at_entry_;
  std::string controller_;
  std::string secret_;
  std::optional<KernelLaunch> launch_;
  std::optional<ProxyBackup> proxy_before_;
  bool committed_ = false;
};

// The kernel binary and the geo files, written on the blocking pool while the occupancy check
// runs: they touch only the kernel folder, and each takes as long as the check itself. A start
// that ends before it needs them (a refusal, a cancel) does not wait: the job finishes or fails
// on its own (an install never replaces a running kernel and leaves no temporary file), and the
// install lock keeps a later start's job from writing the folder at the same time.
struct Installed {
  Result<fs::path, InstallFailure> binary;
  Status<std::string> geo;
};
class InstallJob {
 public:
  explicit InstallJob(const fs::path& kernel_dir)
      : join_(spawn_blocking([kernel_dir] {
          MutexLock one_at_a_time(kernel_install_lock());
          Result<fs::path, InstallFailure> binary = install_kernel(kernel_dir);
          Status<std::string> geo;
          if (binary) geo = write_geo_files(kernel_dir, builtin_geo_files());
          return Installed{std::move(binary), std::move(geo)};
        })) {}
  InstallJob(const InstallJob&) = delete;
  InstallJob& operator=(const InstallJob&) = delete;
  // The job's outcome; a job that threw is a file failure.
  [[nodiscard]] const Installed& result() {
    if (!result_) {
      Result<Installed, std::string> done = join_.wait();
      if (done) {
        result_.emplace(std::move(done).value());
      } else {
        result_.emplace(Installed{fail(InstallFailure{InstallError::FileError, {}}), {}});
      }
    }
    return *result_;
  }

 private:
  Join<Installed> join_;
  std::optional<Installed> result_;
};

// Steps 20's request: success, or the failure text.
Status<std::string> select_node(const kernel_config::KernelConfig& config) {
  Result<ControllerClient, std::string> client = controller_client(kNodeSwitchLimit);
  if (!client) return fail(std::move(client).error());
  const nlohmann::json body = {{"name", *config.node}};
  Result<std::uint16_t, std::string> status =
      controller_send(client.value(), "PUT", config.controller, config.secret,
                      "/proxies/" + percent_encode(*config.group), body.dump());
  if (!status) return fail("无法切换到所选节点。" + status.error());
  if (status.value() < 200 || status.value() > 299) {
    return fail("无法切换到所选节点（HTTP " + std::to_string(status.value()) + "）。已停止。");
  }
  return {};
}

// What the configuration and launch hand on: the configuration and where the readiness wait starts reading the
// kernel's log (its size before the launch).
struct Launched {
  kernel_config::KernelConfig config;
  std::uint64_t log_offset = 0;
};
// On success the run also holds the launch; every other outcome is the status the start answers.
using Prepared = Result<Launched, KernelStatus>;

Prepared prepare_and_launch(StartRun& run, std::string_view subscription,
                            const std::optional<std::string>& node, const std::string& controller,
                            InstallJob& install) {
  const KernelPaths paths = kernel_paths(run.data_dir());
  // The controller's secret and the configuration.
  const std::optional<std::string> secret = random_secret_hex();
  if (!secret) {
    run.restore();
    return fail(run.failed("无法生成内核控制口密钥。网络未改动。"));
  }
  std::optional<std::string_view> node_view;
  if (node) node_view = *node;
  Result<kernel_config::KernelConfig, std::string> config =
      kernel_config::write_kernel_config(subscription, run.mode_text(), node_view, *secret, controller);
  if (!config) {
    run.restore();
    return fail(run.failed(config.error()));
  }
  run.set_controller(config->controller, config->secret);
  // The look at the mixed port runs while the install finishes; its answer is taken below.
  const std::uint16_t mixed_port = config->mixed_port;
  const ToolPaths tools = run.site().kernel.tools;
  auto look = [mixed_port, tools] { return port_in_use(mixed_port, tools); };
  std::future<bool> port_taken;
  try {
    port_taken = std::async(std::launch::async, look);
  } catch (const std::system_error&) {
    port_taken = std::async(std::launch::deferred, look);
  }
  // The installed kernel.
  const Result<fs::path, InstallFailure>& binary = install.result().binary;
  run.observe(StartStep::Installed);
  if (!binary) {
    run.restore();
    if (run.cancelled()) return fail(run.cancel());
    return fail(run.failed(install_error_text(binary.error())));
  }
  if (run.cancelled()) {
    run.restore();
    return fail(run.cancel());
  }
  // The configuration file and the geo files.
  if (auto written = kernel_config::write_config_file(run.data_dir(), config->text); !written) {
    run.restore();
    return fail(run.failed(written.error()));
  }
  if (const Status<std::string>& geo = install.result().geo; !geo) {
    run.restore();
    return fail(run.failed(geo.error()));
  }
  run.observe(StartStep::Prepared);
  if (run.cancelled()) {
    run.restore();
    return fail(run.cancel());
  }
  // The mixed port must be free.
  if (port_taken.get()) {
    run.restore();
    return fail(run.failed("127.0.0.1:" + std::to_string(config->mixed_port) +
                           " 已有监听。为避免重复启动内核，已拒绝连接。网络未改动。"));
  }
  const std::uint64_t log_offset =
      kernel_log_size(watched_kernel_log(run.data_dir(), run.tun(), run.site().kernel));
  // The launch.
  const fs::path binary_path = binary.value();
  const fs::path config_path = paths.config;
  const fs::path data_dir = run.data_dir();
  const bool tun = run.tun();
  const KernelSite kernel_site = run.site().kernel;
  auto launched = spawn_blocking([binary_path, config_path, data_dir, tun, kernel_site] {
                    return launch_kernel(binary_path, config_path, data_dir, tun, kernel_site);
                  }).wait();
  if (!launched) {
    run.restore();
    return fail(run.failed(kLaunchTaskFailedText));
  }
  if (!launched.value()) {
    run.restore();
    return fail(run.failed(launched.value().error()));
  }
  run.set_launch(std::move(launched.value()).value());
  // An own child is named in "mihomo.pid" at once, not only once it is recorded: a crash of this
  // program in between must leave a kernel that the next start can find and stop.
  if (const auto* child = std::get_if<OwnChild>(&run.launch())) {
    (void)write_pid_file(run.data_dir(), child->pid);
  }
  run.observe(StartStep::Launched);
  return Launched{std::move(config).value(), log_offset};
}

}  // namespace

std::string_view to_text(StartStep step) {
  switch (step) {
    case StartStep::Leftovers:
      return "leftovers";
    case StartStep::Occupancy:
      return "occupancy";
    case StartStep::Installed:
      return "installed";
    case StartStep::Prepared:
      return "prepared";
    case StartStep::Launched:
      return "launched";
    case StartStep::Ready:
      return "ready";
    case StartStep::NodeSelected:
      return "node-selected";
    case StartStep::SystemProxy:
      return "system-proxy";
    case StartStep::Recorded:
      return "recorded";
  }
  return "leftovers";
}

Mutex& kernel_install_lock() {
  static auto& mu = *new Mutex;
  return mu;
}

void replace_start_observer(StartObserver observer) {
  replaced_observer().replace(std::move(observer));
}

StartSite StartSite::current() {
  StartSite site;
  site.kernel = KernelSite::current();
  site.observer = replaced_observer().get().value_or(StartObserver{});
  return site;
}

std::string connected_message(ConnectionMode mode, const std::optional<std::string>& node) {
  const std::string route = mode == ConnectionMode::Tun
                                ? std::string("流量走 TUN")
                                : "流量走 127.0.0.1:" + std::to_string(kMixedPort);
  std::string message = "已连接。" + std::string(mode_label(mode)) + "，" + route + "。";
  if (node) message += "节点 " + *node + "。";
  return message;
}

KernelStatus start_kernel(const fs::path& data_dir, std::string_view subscription,
                          std::string_view mode, const std::optional<std::string>& node,
                          std::uint64_t generation, Guarded<KernelState>& kernel_state) {
  return start_kernel(data_dir, subscription, mode, node, generation, kernel_state,
                      StartSite::current());
}

KernelStatus start_kernel(const fs::path& data_dir, std::string_view subscription,
                          std::string_view mode, const std::optional<std::string>& node,
                          std::uint64_t generation, Guarded<KernelState>& kernel_state,
                          const StartSite& site) {
  // The entry decision in one hold of the lock.
  enum class Entry { Cancel, Refuse, Running, Start };
  const Entry entry = kernel_state.update([generation](KernelState& k) {
    if (k.start_generation != generation) return Entry::Cancel;
    if (k.starting) return Entry::Refuse;
    if (k.running_kernel && kernel_alive(k.running_kernel->launch)) return Entry::Running;
    k.starting = true;
    return Entry::Start;
  });
  switch (entry) {
    case Entry::Cancel:
      return kernel_off_status();
    case Entry::Refuse:
      return refused_double_start();
    case Entry::Running:
      return monitor_kernel(kernel_state, data_dir, site.kernel);
    case Entry::Start:
      break;
  }
  const StartingFlag flag(kernel_state);
  StartRun run(data_dir, mode, generation, kernel_state, site);

  // What an earlier run left behind.
  run.restore();
  stop_helper_kernel(data_dir, site.kernel);
  if (run.cancelled()) return run.cancel();
  if (auto root = stop_root_kernel(data_dir, site.kernel); !root) return run.failed(root.error());
  run.observe(StartStep::Leftovers);
  if (run.cancelled()) return run.cancel();

  // Nothing else in the way; the controller's port. The install runs meanwhile.
  InstallJob install(kernel_dir(data_dir));
  const std::optional<ConnectionMode> requested = run.requested_mode();
  const KernelSite kernel_site = site.kernel;
  auto occupancy =
      spawn_blocking([data_dir, requested, kernel_site] {
        OccupancyOptions options;
        options.stop_leftover_kernel = [kernel_site](const fs::path& dir, std::uint32_t pid) {
          return admin_kill(dir, pid, kernel_site);
        };
        return run_occupancy_check(data_dir, requested, options);
      }).wait();
  if (!occupancy) return run.failed(kOccupancyTaskFailedText);
  if (!occupancy.value()) return run.failed(occupancy.value().error());
  const std::string controller = occupancy.value().value().controller;
  // The check's read of the proxies: the system proxy's snapshot while nothing of ours changed them.
  const ProxyReading proxies_read = std::move(occupancy.value().value().proxies);
  run.observe(StartStep::Occupancy);
  if (run.cancelled()) {
    run.restore();
    return run.cancel();
  }

  // Configuration, install and launch.
  Prepared prepared = prepare_and_launch(run, subscription, node, controller, install);
  if (!prepared) return std::move(prepared).error();
  const kernel_config::KernelConfig config = std::move(prepared.value().config);
  const std::uint64_t log_offset = prepared.value().log_offset;
  // Cancelled while the kernel came up?
  if (run.cancelled()) return run.stop_restore_cancel();

  // Ready, or why not.
  ReadinessRequest request;
  request.data_dir = data_dir;
  request.mixed_port = config.mixed_port;
  request.controller = config.controller;
  request.secret = config.secret;
  request.log_offset = log_offset;
  request.tun = run.tun();
  request.generation = generation;
  const Readiness ready =
      wait_kernel_ready(run.launch(), request, kernel_state, site.kernel, site.readiness);
  switch (ready.outcome) {
    case ReadinessOutcome::Cancelled:
      return run.stop_restore_cancel();
    case ReadinessOutcome::Failed:
      return run.stop_restore_fail(ready.message);
    case ReadinessOutcome::Ready:
      break;
  }
  run.observe(StartStep::Ready);
  if (run.cancelled()) return run.stop_restore_cancel();

  // The chosen node.
  if (config.group && config.node) {
    if (auto selected = select_node(config); !selected)
      return run.stop_restore_fail(selected.error());
  }
  run.observe(StartStep::NodeSelected);

  // The system proxy (rule and global mode).
  if (run.cancelled()) return run.stop_restore_cancel();
  // The route snapshot does not depend on the system proxy: taken while the proxy is set.
  const ConnectionMode snapshot_mode = run.mode();
  auto snapshot = spawn_blocking([snapshot_mode] { return snapshot_tun_routes(snapshot_mode); });
  if (!run.tun()) {
    Result<ProxyBackup, std::string> previous =
        set_system_proxy(data_dir, config.mixed_port, proxies_read);
    if (!previous) {
      run.stop();
      run.restore();
      if (is_backup_failure(previous.error())) return run.failed(previous.error());
      return run.failed("系统代理没有挂到 127.0.0.1:" + std::to_string(config.mixed_port) + "。" +
                        previous.error() + "内核已停止，系统路由未改动。");
    }
    run.set_proxy_before(previous.value());
    if (auto saved = save_proxy_backup(data_dir, previous.value()); !saved) {
      run.stop();
      run.restore();
      return run.failed(saved.error());
    }
  }
  Result<RouteSnapshot, std::string> taken = snapshot.wait();
  auto routes = std::make_shared<const RouteSnapshot>(taken ? std::move(taken).value()
                                                            : snapshot_tun_routes(run.mode()));
  run.observe(StartStep::SystemProxy);

  // The pid file.
  const std::uint32_t pid = launch_pid(run.launch());
  if (pid == 0) {
    run.stop();
    run.restore();
    return run.failed(kHelperPidZeroText);
  }

  // The record, in the same hold of the lock that finds the generation unchanged.
  const std::uint64_t connected_at = wall_clock_ms();
  auto record = std::make_shared<RunningKernel>();
  record->controller = config.controller;
  record->secret = config.secret;
  record->mode = run.mode();
  record->routes = routes;
  record->sample_at = std::chrono::steady_clock::now();
  record->connected_at_ms = connected_at;
  record->pid = pid;
  const bool recorded = kernel_state.update([&](KernelState& k) {
    if (k.start_generation != generation) return false;
    (void)write_pid_file(data_dir, pid);  // a failure is ignored
    record->launch = run.commit();
    k.running_kernel = record;
    return true;
  });
  if (!recorded) {
    run.stop();
    run.restore();
    clear_stale_pid_files(data_dir, site.kernel.tools, site.kernel.mixed_port,
                          site.kernel.helper_kernel);
    return run.cancel();
  }
  run.observe(StartStep::Recorded);

  // On.
  if (run.cancelled()) return run.cancel();
  const std::string message = connected_message(run.mode(), node);
  append_connection_log(data_dir, "info", message);
  KernelStatus status;
  status.ok = true;
  status.phase = KernelPhase::On;
  status.message = message;
  status.connected_at_ms = connected_at;
  status.dns_mode = kernel_config::read_dns_mode(data_dir);
  return status;
}

}  // namespace vorla::desktop
