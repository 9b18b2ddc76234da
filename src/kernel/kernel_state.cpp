// The kernel record's small operations: the status replies, the generation check, the per-start
// secret and the liveness of a launch.
#include "desktop/kernel/kernel_state.hpp"

#include <sys/random.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "desktop/process/process_waits.hpp"
#include "desktop/shell/connection_log.hpp"

namespace vorla::desktop {
namespace {

// Joins several lambdas into one visitor: it inherits from each and brings their call operators
// into one overload set, from which std::visit picks by the alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An absent count becomes null, which keeps it apart from a real count of 0.
nlohmann::ordered_json optional_count(const std::optional<std::uint64_t>& n) {
  return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The generic lambda needs a pid of the same type in each alternative; a new one without it does
// not compile.
std::uint32_t launch_pid(const KernelLaunch& launch) {
  return std::visit([](const auto& l) { return l.pid; }, launch);
}

std::string_view to_text(KernelPhase phase) {
  switch (phase) {
    case KernelPhase::On:
      return "on";
    case KernelPhase::Off:
      return "off";
    case KernelPhase::Failed:
      return "failed";
  }
  return "off";
}

std::string serialize_kernel_status(const KernelStatus& s) {
  // ordered_json keeps the members in the order assigned below, where plain json would sort them
  // by name.
  nlohmann::ordered_json j;
  j["ok"] = s.ok;
  j["relogin"] = s.relogin;
  j["phase"] = std::string(to_text(s.phase));
  j["message"] = s.message;
  j["uploadBps"] = s.upload_bps;
  j["downloadBps"] = s.download_bps;
  j["uploadTotal"] = s.upload_total;
  j["downloadTotal"] = s.download_total;
  j["connectedAtMs"] = s.connected_at_ms;
  j["proxyConnections"] = optional_count(s.proxy_connections);
  j["directConnections"] = optional_count(s.direct_connections);
  j["memoryBytes"] = optional_count(s.memory_bytes);
  j["dnsMode"] = s.dns_mode;
  // A kernel log excerpt in the message may hold bytes that are not UTF-8; they become U+FFFD
  // instead of an exception.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The off reply is the default status, so a changed member default changes this reply too.
KernelStatus kernel_off_status() { return KernelStatus{}; }

// Also hands the message to the connection log, so it should be called once per failure and not
// just to build a reply.
KernelStatus kernel_failed_status(const std::filesystem::path& data_dir, std::string_view message) {
  append_connection_log(data_dir, "error", message);
  KernelStatus s;
  s.ok = false;
  s.phase = KernelPhase::Failed;
  s.message = std::string(message);
  return s;
}

// The lambda takes the state as const, so update serves as a plain read. The answer holds for that
// moment only, and long waits must ask again.
bool generation_current(Guarded<KernelState>& kernel_state, std::uint64_t generation) {
  return kernel_state.update(
      [generation](const KernelState& k) { return k.start_generation == generation; });
}

std::optional<std::string> random_secret_hex() {
  std::array<unsigned char, 16> bytes{};
  // getentropy is the system's CSPRNG (getrandom on Linux, the kernel's on macOS); up to 256
  // bytes per call never block once the system is seeded.
  if (::getentropy(bytes.data(), bytes.size()) != 0) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7", so 16 bytes give the 32 characters reserved.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool kernel_alive(KernelLaunch& launch) {
  return std::visit(Overloaded{
                        [](OwnChild& child) {
                          // After the reaping the number may belong to another process, so the
                          // stored status answers and waitpid is not called again.
                          if (child.wait_status) return false;
                          // Such values have a group meaning for waitpid: 0 stands for any child
                          // in our process group, and 4294967295 would turn into -1, any child at
                          // all.
                          if (child.pid == 0 || child.pid > static_cast<std::uint32_t>(INT32_MAX))
                            return false;
                          int status = 0;
                          pid_t r;
                          do {
                            r = ::waitpid(static_cast<pid_t>(child.pid), &status, WNOHANG);
                          } while (r < 0 && errno == EINTR);
                          // With WNOHANG, 0 means the child is still running. A negative result,
                          // such as ECHILD for a pid that is no child of ours, counts as ended
                          // without a status.
                          if (r == 0) return true;
                          if (r < 0) return false;
                          // waitpid hands the status out only once. Storing it also tells
                          // stop_own_child to leave the pid alone.
                          child.wait_status = status;
                          return false;
                        },
                        [](HelperRun& run) { return run.pid != 0 && process_alive(run.pid); },
                    },
                    launch);
}

}  // namespace vorla::desktop
