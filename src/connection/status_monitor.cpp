/*
 * Polls the recorded kernel once and turns what it finds into a status for the interface, taking
 * the connection down when it no longer holds. A poll copies the record under the lock, then asks
 * the controller and the system tools without holding it. Because the record can change meanwhile,
 * the start generation is compared again after slow steps, and a mismatch ends the poll with the
 * off status instead of touching a newer connection. The two body parsers, the rate calculation
 * and the exit message depend only on their arguments.
 */
#include "desktop/connection/status_monitor.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "client/answer_checks.hpp"
#include "client/http.hpp"
#include "client/kernel_config.hpp"
#include "desktop/connection/commands.hpp"
#include "desktop/connection/disconnect.hpp"
#include "desktop/kernel/controller_client.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/occupy/routes.hpp"
#include "desktop/shell/connection_log.hpp"
#include "desktop/shell/tasks.hpp"
#include "status_reply.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConnectionsLimit{2000};
constexpr std::chrono::milliseconds kConfigsLimit{500};
// Below this gap between samples the earlier rates are shown again, as a tiny divisor would make
// them jump.
constexpr double kMinRateSeconds = 0.4;

// What the poll copies out of the record in one hold of the lock.
struct PollCopy {
  std::string controller;
  std::string secret;
  ConnectionMode mode;
  // May be null; the route guard is then skipped for the poll.
  std::shared_ptr<const RouteSnapshot> routes;
  RateSample sample;
  std::uint64_t connected_at_ms = 0;
};

// A missing key, a negative number, a fraction or a non-number counts as 0, so 12 gives 12 while
// -5, 12.5 and "12" give 0.
std::uint64_t count_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

bool generation_moved(Guarded<KernelState>& kernel_state, std::uint64_t generation) {
  return !generation_current(kernel_state, generation);
}

// A record is present and its kernel lives (a reaped exit is stored in the record).
bool record_alive(Guarded<KernelState>& kernel_state) {
  return kernel_state.update([](KernelState& k) {
    return k.running_kernel != nullptr && kernel_alive(k.running_kernel->launch);
  });
}

KernelStatus take_down(Guarded<KernelState>& kernel_state, const fs::path& data_dir,
                       const KernelSite& site) {
  return disconnect_cleanup(kernel_state, data_dir, site);
}

// Reports Failed even when the cleanup itself went well, because the kernel ended on its own. The
// cleanup's message must be read before it is overwritten, since its wording picks the final text,
// which is also what gets logged.
KernelStatus exit_handling(Guarded<KernelState>& kernel_state, const fs::path& data_dir,
                           const KernelSite& site) {
  KernelStatus status = take_down(kernel_state, data_dir, site);
  status.ok = false;
  status.relogin = false;
  status.phase = KernelPhase::Failed;
  status.message = kernel_exit_message(status.message);
  append_connection_log(data_dir, "error", status.message);
  return status;
}

std::optional<ConnectionsReading> read_connections(const PollCopy& copy) {
  HttpLimits limits;
  limits.total_timeout = kConnectionsLimit;
  const HttpClient client = build_direct_http_client(limits);
  HttpRequest request;
  request.url = controller_url(copy.controller, "/connections");
  request.headers = {{"Authorization", controller_authorization(copy.secret)}};
  Result<HttpAnswer, HttpFailure> answer = send_http(client, request);
  if (!answer) return std::nullopt;
  return read_connections_answer(answer->body);
}

// TUN as the kernel reports it; none when it cannot be asked.
std::optional<bool> read_tun_state(const PollCopy& copy) {
  // A client that cannot be built, a failed request and an unreadable body all give none, which
  // the poll does not take as TUN being off.
  Result<ControllerClient, std::string> client = controller_client(kConfigsLimit);
  if (!client) return std::nullopt;
  Result<std::string, std::string> body =
      controller_get(client.value(), copy.controller, copy.secret, "/configs");
  if (!body) return std::nullopt;
  return tun_state_of_configs(body.value());
}

}  // namespace

// None means the body is not JSON. JSON that is not an object gives a reading with nothing filled
// in, and a missing connection list still keeps the totals.
std::optional<ConnectionsReading> read_connections_answer(std::string_view body) {
  const std::optional<nlohmann::json> parsed = parse_answer_json(utf8_lossy(body));
  if (!parsed) return std::nullopt;
  const nlohmann::json& answer = *parsed;
  ConnectionsReading out;
  if (!answer.is_object()) return out;
  out.upload_total = count_member(answer, "uploadTotal");
  out.download_total = count_member(answer, "downloadTotal");
  out.memory = count_member(answer, "memory");
  const auto list = answer.find("connections");
  if (list == answer.end() || !list->is_array()) return out;
  for (const nlohmann::json& c : *list) {
    // A malformed entry is skipped alone, so it costs neither the totals nor the other entries.
    if (!c.is_object()) continue;
    const auto chains = c.find("chains");
    if (chains == c.end() || !chains->is_array() || chains->empty()) continue;
    const nlohmann::json& first = chains->front();
    if (!first.is_string() || first.get_ref<const std::string&>().empty()) continue;
    // Only the first chain element decides. Chains ["DIRECT"], ["node-a","group"] and ["REJECT"]
    // give direct 1 and proxied 1; the rejected one is in neither count.
    const std::string& name = first.get_ref<const std::string&>();
    if (name == "DIRECT") {
      ++out.direct;
    } else if (name != "REJECT" && name != "REJECT-DROP") {
      ++out.proxied;
    }
  }
  return out;
}

// Gives false only for an explicit boolean false, because that answer ends the connection.
// {"tun":{"enable":false}} and {"tun":false} give false; {"tun":{}}, {"tun":{"enable":0}} and {}
// give true.
std::optional<bool> tun_state_of_configs(std::string_view body) {
  const std::optional<nlohmann::json> parsed = parse_answer_json(utf8_lossy(body));
  if (!parsed) return std::nullopt;
  const nlohmann::json& answer = *parsed;
  if (!answer.is_object()) return true;
  const auto tun = answer.find("tun");
  if (tun == answer.end()) return true;
  if (tun->is_boolean()) return tun->get<bool>();
  if (tun->is_object()) {
    const auto enable = tun->find("enable");
    if (enable != tun->end() && enable->is_boolean()) return enable->get<bool>();
  }
  return true;
}

// Bytes per second since the previous sample: a total going from 1000 to 3000 in 2 s gives 1000.
// The last field tells the caller whether to store the result as the new sample.
RateStep compute_rates(const RateSample& previous, std::uint64_t up_total, std::uint64_t down_total,
                       Clock::time_point now) {
  // Stays in place when the time given lies before the sample; being under the minimum gap, it
  // leads to the early return below.
  double elapsed = 0.001;
  if (now >= previous.sample_at) {
    elapsed = std::max(0.001, std::chrono::duration<double>(now - previous.sample_at).count());
  }
  // The old sample is kept, so the gap goes on growing: polls 0.3 s and 0.6 s after a sample
  // repeat the rates first, then measure over the full 0.6 s.
  if (elapsed < kMinRateSeconds) return RateStep{previous.rate_up, previous.rate_down, false};
  // The comparison has to precede the subtraction, which is unsigned and would wrap to a huge
  // number.
  const auto rate = [elapsed](std::uint64_t total, std::uint64_t sample) -> std::uint64_t {
    if (total <= sample) return 0;  // counters that went down (a restarted kernel) give 0
    return static_cast<std::uint64_t>(static_cast<double>(total - sample) / elapsed);
  };
  return RateStep{rate(up_total, previous.sample_up), rate(down_total, previous.sample_down), true};
}

// A cleanup message with this prefix, such as "已断开。系统代理已按记录恢复。", is replaced whole by the fixed
// clean text. Other messages are kept behind the exit text, so that what the cleanup reported
// still reaches the user.
std::string kernel_exit_message(std::string_view cleanup_message) {
  if (cleanup_message.starts_with("已断开")) return std::string(kKernelExitedCleanText);
  return std::string(kKernelExitedText) + std::string(cleanup_message);
}

// Blocks on controller requests and system tools. It can also change the system: three findings
// end in a cleanup, namely a dead kernel, TUN switched off and a route alarm.
KernelStatus monitor_kernel(Guarded<KernelState>& kernel_state, const fs::path& data_dir,
                            const KernelSite& site) {
  // The generation of this poll, and a record whose kernel lives.
  const std::uint64_t generation =
      kernel_state.update([](const KernelState& k) { return k.start_generation; });
  // Three outcomes: none for no record, false for a kernel that has exited, true for a living one.
  // Only the second needs a cleanup.
  const std::optional<bool> alive = kernel_state.update([](KernelState& k) -> std::optional<bool> {
    if (!k.running_kernel) return std::nullopt;
    return kernel_alive(k.running_kernel->launch);
  });
  if (!alive) return kernel_off_status();
  if (!*alive) return exit_handling(kernel_state, data_dir, site);

  // The copy the rest of the poll works on.
  const std::optional<PollCopy> copy =
      kernel_state.update([](const KernelState& k) -> std::optional<PollCopy> {
        // The record can vanish between the two holds of the lock, so it is tested again before
        // use.
        if (!k.running_kernel) return std::nullopt;
        const RunningKernel& r = *k.running_kernel;
        return PollCopy{r.controller,
                        r.secret,
                        r.mode,
                        r.routes,
                        RateSample{r.sample_up, r.sample_down, r.sample_at, r.rate_up, r.rate_down},
                        r.connected_at_ms};
      });
  if (!copy) return kernel_off_status();

  // The controller's counters.
  const std::optional<ConnectionsReading> reading = read_connections(*copy);
  // Must come before the liveness test: the cleanup acts on whatever record the state holds, which
  // after a new start is no longer the one polled.
  if (generation_moved(kernel_state, generation)) return kernel_off_status();
  if (!record_alive(kernel_state)) return exit_handling(kernel_state, data_dir, site);

  // Rates, stored only while this poll's generation and a record stand.
  const std::uint64_t up_total = reading ? reading->upload_total : 0;
  const std::uint64_t down_total = reading ? reading->download_total : 0;
  const Clock::time_point now = Clock::now();
  const RateStep rates = compute_rates(copy->sample, up_total, down_total, now);
  if (rates.store) {
    kernel_state.update([&](KernelState& k) {
      // Tested in the same hold as the writes, so no new start can slip in between.
      if (k.start_generation != generation || !k.running_kernel) return;
      RunningKernel& r = *k.running_kernel;
      r.rate_up = rates.rate_up;
      r.rate_down = rates.rate_down;
      // Totals and time are replaced together, since the next rate divides the difference of one
      // by that of the other.
      r.sample_up = up_total;
      r.sample_down = down_total;
      r.sample_at = now;
    });
  }

  // Ended meanwhile?
  if (generation_moved(kernel_state, generation)) return kernel_off_status();
  if (!record_alive(kernel_state)) return exit_handling(kernel_state, data_dir, site);

  // TUN mode keeps TUN on in the kernel, or the connection goes.
  if (copy->mode == ConnectionMode::Tun) {
    if (const std::optional<bool> tun = read_tun_state(*copy); tun && !*tun) {
      if (generation_moved(kernel_state, generation)) return kernel_off_status();
      KernelStatus status = take_down(kernel_state, data_dir, site);
      status.ok = false;
      status.relogin = false;
      status.phase = KernelPhase::Failed;
      // Replaces the cleanup's own message, so the user and the log see the cause.
      status.message = std::string(kTunSwitchedOffText);
      append_connection_log(data_dir, "error", status.message);
      return status;
    }
  }

  // The route guard, on a read from the blocking pool.
  if (generation_moved(kernel_state, generation)) return kernel_off_status();
  // One tool after another: the poll runs every second, and runs at once cost the program more.
  Result<Result<ProxyAndRoutes, std::string>, std::string> read =
      spawn_blocking([] { return read_proxy_and_routes(ReadPace::OneByOne); }).wait();
  // The outer result is the pool job, the inner one the read itself. If either failed, the guard
  // is passed over and the connection stays up.
  if (read && read.value() && copy->routes) {
    // Asked again after the slow read: the copied snapshot belongs to the copied mode, and
    // comparing it after a switch from TUN to rule mode could raise a false alarm.
    const bool guard_runs = kernel_state.update([&](KernelState& k) {
      return k.start_generation == generation && k.running_kernel != nullptr &&
             kernel_alive(k.running_kernel->launch) && k.running_kernel->mode == copy->mode;
    });
    const ProxyAndRoutes& seen = read.value().value();
    if (guard_runs) {
      if (std::optional<std::string> alarm = route_guard(*copy->routes, seen.proxy, seen.table)) {
        KernelStatus status = take_down(kernel_state, data_dir, site);
        // A failed cleanup keeps its phase and its message, with the alarm in front. After a
        // successful one the phase is Off, yet ok is false because the user did not ask for the
        // disconnect.
        if (status.phase == KernelPhase::Failed) {
          status.message = *alarm + status.message;
        } else {
          status.phase = KernelPhase::Off;
          status.ok = false;
          status.message = *alarm;
        }
        append_connection_log(data_dir, "error", status.message);
        return status;
      }
    }
  }

  // The on status.
  KernelStatus status;
  status.ok = true;
  status.phase = KernelPhase::On;
  status.upload_bps = rates.rate_up;
  status.download_bps = rates.rate_down;
  status.upload_total = up_total;
  status.download_total = down_total;
  status.connected_at_ms = copy->connected_at_ms;
  // Without a reading the status is still on, and these three fields keep their defaults.
  if (reading) {
    status.proxy_connections = reading->proxied;
    status.direct_connections = reading->direct;
    status.memory_bytes = reading->memory;
  }
  status.dns_mode = kernel_config::read_dns_mode(data_dir);
  return status;
}

// Uses the current site; the overload above lets a caller pass its own, as the connect probe does
// with its helper paths.
KernelStatus monitor_kernel(Guarded<KernelState>& kernel_state, const fs::path& data_dir) {
  return monitor_kernel(kernel_state, data_dir, KernelSite::current());
}

CommandReply cmd_kernel_status(CommandContext& ctx, const NoArgs&) {
  return kernel_detail::kernel_status_reply(
      monitor_kernel(ctx.state.kernel_state, ctx.state.data_dir));
}

}  // namespace vorla::desktop
