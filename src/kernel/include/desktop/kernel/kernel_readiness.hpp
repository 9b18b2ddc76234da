// The readiness wait: after the launch, the new kernel is watched every 20 ms until it is ready,
// dies, reports an error in its log, takes too long, or the start is cancelled, and when it is not
// ready the one sentence the user sees is chosen (kernel_diagnosis.hpp). Ready means: the log
// announces the mixed port, the port accepts a TCP connection, the controller reports the pinned
// release with sniffing on, and the log's TUN state matches the mode.
//
// The wait reads only the lines written since the launch (the log offset noted before it), and
// only the generation of KernelState, compared under its lock at every pass; it never changes the
// state. Blocks its thread for its passes; the start runs it on its task. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/kernel/kernel_site.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

// The release every ready kernel must report.
inline constexpr std::string_view kPinnedKernelRelease = "1.19.33";

// The wait's clock. The defaults are the program's; tests shorten the give-up times.
struct ReadinessLimits {
  // The pause between the end of one pass and the next.
  std::chrono::milliseconds pass_period{20};
  // Each TCP connection attempt to the mixed port.
  std::chrono::milliseconds port_probe{50};
  // Each controller request.
  std::chrono::milliseconds controller_call{200};
  // Not ready this long: give up while the mixed port is down, and in rule and global mode.
  std::chrono::milliseconds give_up_from{10000};
  // TUN mode with the mixed port up waits this long for its device.
  std::chrono::milliseconds tun_give_up_from{25000};
};

struct ReadinessRequest {
  std::filesystem::path data_dir;
  std::uint16_t mixed_port = kMixedPort;
  std::string controller;  // "127.0.0.1:<port>"
  std::string secret;
  std::uint64_t log_offset = 0;  // kernel_log_size(watched_kernel_log(...)) before the launch
  bool tun = false;
  std::uint64_t generation = 0;  // the start's generation G
};

enum class ReadinessOutcome {
  Ready,
  Cancelled,  // the generation moved: a disconnect took the start back
  Failed,     // `message` says why
};
[[nodiscard]] std::string_view to_text(ReadinessOutcome outcome);

struct Readiness {
  ReadinessOutcome outcome = ReadinessOutcome::Failed;
  std::string message;  // Failed only
};

// Watches the kernel of `launch` (an own child's exit found on the way is stored in it). Reads
// the own "mihomo.log" for an own child and site.helper_log for a helper-run kernel; asks
// port_in_use with site.tools. The mixed port is the request's.
[[nodiscard]] Readiness wait_kernel_ready(KernelLaunch& launch, const ReadinessRequest& request,
                                          Guarded<KernelState>& kernel_state,
                                          const KernelSite& site = KernelSite::current(),
                                          const ReadinessLimits& limits = {});

}  // namespace vorla::desktop
