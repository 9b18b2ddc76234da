/*
 * Decides whether a launched kernel has become usable, in passes that repeat until it is ready,
 * cancelled, failed or out of time. A pass reads the log from the request's offset, then looks at
 * known failure texts, at the process itself, at the mixed port and last at the controller's
 * answers, so the later checks run only once the earlier ones hold. Some sentences already speak
 * of a stopped kernel, but nothing here stops one: that falls to the caller.
 */
#include "desktop/kernel/kernel_readiness.hpp"

#include <optional>
#include <thread>
#include <variant>

#include "base/json_reader.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_diagnosis.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotReadyInTime = "内核没有在限定时间内就绪。";
constexpr std::string_view kTunInRuleMode =
    "规则或全局模式不应启动 TUN。内核已停止，系统路由未改动。";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

Readiness failed(std::string message) { return {ReadinessOutcome::Failed, std::move(message)}; }

// What one pass's controller calls make of the kernel.
struct ControllerVerdict {
  // With ready false and no failure there is no verdict yet, and the wait goes on. A failure ends
  // it at once.
  bool ready = false;
  std::optional<std::string> failure;
};

// No answer, unparsable text and a value that is no object all give nullopt, which ask_controller
// takes as "not yet", since a kernel still starting may not answer properly.
std::optional<nlohmann::json> object_answer(const ControllerClient& client,
                                            const ReadinessRequest& request,
                                            std::string_view path) {
  const auto body = controller_get(client, request.controller, request.secret, path);
  if (!body) return std::nullopt;
  // Whatever listens on the controller port is read with the limits of untrusted input.
  auto value = parse_json(*body, JsonRules{DuplicateKey::LastWins, true, kMaxJsonDepth});
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

ControllerVerdict ask_controller(const ControllerClient& client, const ReadinessRequest& request,
                                 std::string_view log) {
  const auto version = object_answer(client, request, "/version");
  if (!version) return {};
  const auto v = version->find("version");
  if (v == version->end() || !v->is_string()) return {};
  const std::string text = v->get<std::string>();
  // A substring match, so other text around the release is accepted. Waiting cannot change the
  // release, hence a failure and not another pass.
  if (!contains(text, kPinnedKernelRelease)) {
    return {false, "内核版本不是 v1.19.33（" + text + "）。已停止。"};
  }
  const auto configs = object_answer(client, request, "/configs");
  if (!configs) return {};
  const auto sniffing = configs->find("sniffing");
  if (sniffing == configs->end() || !sniffing->is_boolean()) return {};
  // Only an explicit false is final; a missing or non-boolean value above just leads to another
  // pass.
  if (!sniffing->get<bool>()) return {false, std::string("流量嗅探没有启用。内核已停止。")};
  // With TUN the controller's answers are not enough: the log read at the start of this pass must
  // also show the listening marker and no TUN failure.
  if (request.tun) return {!diagnose_tun_failure(log) && contains(log, kTunListeningMarker), {}};
  // A TUN device in rule or global mode fails the next pass.
  return {!contains(log, kTunListeningMarker), {}};
}

// A helper-run kernel is the one "mihomo.pid" names, else the launch's.
bool launch_alive(KernelLaunch& launch, const fs::path& data_dir) {
  if (const auto* run = std::get_if<HelperRun>(&launch)) {
    const std::uint32_t pid = read_pid_file(data_dir).value_or(run->pid);
    return pid != 0 && process_alive(pid);
  }
  // For our own child this call also reaps it and stores the exit status, which is why launch is
  // not const.
  return kernel_alive(launch);
}

// Keeps references to its arguments, so they must outlive run(); wait_kernel_ready uses it as a
// temporary within one call. Only the log path is a copy, fixed by the kind of launch.
class Wait {
 public:
  Wait(KernelLaunch& launch, const ReadinessRequest& request, Guarded<KernelState>& kernel_state,
       const KernelSite& site, const ReadinessLimits& limits)
      : launch_(launch),
        request_(request),
        kernel_state_(kernel_state),
        site_(site),
        limits_(limits),
        log_path_(std::holds_alternative<HelperRun>(launch) ? site.helper_log
                                                            : kernel_paths(request.data_dir).log) {}

  Readiness run() {
    const auto start = Clock::now();
    const auto client = controller_client(limits_.controller_call);
    if (!client) return failed(std::string(kNotReadyInTime));
    while (true) {
      // Once start_generation has moved on, this wait is overtaken. That is noticed only at the
      // top of a pass, so after the current calls and sleep at the latest.
      if (!generation_current(kernel_state_, request_.generation)) {
        return {ReadinessOutcome::Cancelled, {}};
      }
      const std::string log = read_log();
      // The log is judged before liveness, so a kernel that logged a known reason and then died is
      // reported with that reason and not with the elevate log's text.
      if (auto text = diagnose_tun_failure(log)) return failed(*text);
      if (!request_.tun && contains(log, kTunListeningMarker)) {
        return failed(std::string(kTunInRuleMode));
      }
      if (auto text = diagnose_mixed_port_failure(log, request_.mixed_port, site_.tools)) {
        return failed(*text);
      }
      if (!launch_alive(launch_, request_.data_dir)) {
        return failed(read_elevate_log(request_.data_dir, log));
      }
      // Taken before the port probe and the controller calls, so the time they use counts only
      // from the next pass on.
      const auto elapsed = Clock::now() - start;
      if (port_ready(log)) {
        const ControllerVerdict verdict = ask_controller(*client, request_, log);
        if (verdict.failure) return failed(*verdict.failure);
        if (verdict.ready) return {ReadinessOutcome::Ready, {}};
      }
      if (elapsed >= limits_.give_up_from && should_give_up(log, elapsed)) return give_up();
      std::this_thread::sleep_for(limits_.pass_period);
    }
  }

 private:
  // Starting at log_offset keeps the output of earlier runs from making this one look ready or
  // failed.
  std::string read_log() const { return read_log_tail(log_path_, request_.log_offset); }

  bool port_ready(std::string_view log) const {
    // The announcement ties the port to this run's log, and the connection shows that it accepts
    // now. Without the announcement the probe is skipped.
    return mixed_port_announced(log, request_.mixed_port) &&
           loopback_port_accepts(request_.mixed_port, limits_.port_probe);
  }

  // Past the first limit: a mixed port that is down ends the wait; one that is up gets the TUN
  // device until the second limit, and in rule and global mode one more look.
  bool should_give_up(std::string_view log, Clock::duration elapsed) const {
    if (!port_ready(log)) return true;
    // With limits of, say, 5 s and 20 s, a TUN start whose port is up continues at 6 s and is
    // given up from 20 s on.
    if (request_.tun) return elapsed >= limits_.tun_give_up_from;
    return port_ready(log);
  }

  // Reads the log once more, so a reason written since the pass began still wins over the general
  // text. The specific causes come first, the plain time limit last.
  Readiness give_up() const {
    const std::string log = read_log();
    if (auto text = diagnose_tun_failure(log)) return failed(*text);
    if (auto text = diagnose_mixed_port_failure(log, request_.mixed_port, site_.tools)) {
      return failed(*text);
    }
    if (!port_ready(log)) {
      return failed("混合端口 127.0.0.1:" + std::to_string(request_.mixed_port) +
                    " 没有监听。内核已停止。" + log_excerpt(log));
    }
    if (request_.tun) {
      if (!tun_listening(log)) return failed("TUN 没有在限定时间内就绪。内核已停止，网络未改动。");
      return failed(std::string(kNotReadyInTime) + log_excerpt(log));
    }
    if (tun_listening(log)) return failed(std::string(kTunInRuleMode));
    return failed(std::string(kNotReadyInTime) + log_excerpt(log));
  }

  KernelLaunch& launch_;
  const ReadinessRequest& request_;
  Guarded<KernelState>& kernel_state_;
  const KernelSite& site_;
  const ReadinessLimits& limits_;
  const fs::path log_path_;
};

}  // namespace

std::string_view to_text(ReadinessOutcome outcome) {
  switch (outcome) {
    case ReadinessOutcome::Ready:
      return "Ready";
    case ReadinessOutcome::Cancelled:
      return "Cancelled";
    case ReadinessOutcome::Failed:
      return "Failed";
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when one is added.
  return "Failed";
}

Readiness wait_kernel_ready(KernelLaunch& launch, const ReadinessRequest& request,
                            Guarded<KernelState>& kernel_state, const KernelSite& site,
                            const ReadinessLimits& limits) {
  return Wait(launch, request, kernel_state, site, limits).run();
}

}  // namespace vorla::desktop
