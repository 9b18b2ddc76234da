// The launch: brings the kernel process into existence once the binary, "config.yaml" and the geo
// files are in place. In rule and global mode the kernel is this program's own child, writing its
// output into "mihomo.log"; in TUN mode the root helper starts it ("StartTun", after "Hello" and,
// when the helper is missing or stale, its install behind the administrator prompt) and the pid it
// reports is recorded in "mihomo.pid". Everything after the launch belongs to the start.
//
// The own child gets descriptors 0 to 2 only, an empty signal mask and no parent-death signal: a
// kernel that outlives a crashed desktop program is found later through its pid file.
//
// Keeps no state, takes no lock. Blocks its thread for the helper exchanges (2 s per "Hello",
// 60 s for "StartTun", 5 s per send) and, in an install, until the prompt is answered: the start
// runs it on the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/kernel/kernel_site.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/tun/helper_client.hpp"

namespace vorla::desktop {

// The administrator prompts of a helper install: missing, and stale.
inline constexpr std::string_view kHelperInstallPrompt =
    "TUN 需要一次性管理员授权，之后开关不再询问。";
inline constexpr std::string_view kHelperUpgradePrompt =
    "TUN 权限服务需要更新，请再授权一次。之后开关不再询问。";

// Starts the kernel: OwnChild, HelperRun with the reported pid, or the user's sentence. `binary`
// and `config` are the installed kernel and "config.yaml" (TUN mode sends only the configuration's
// path; the helper runs its own kernel). The first form uses KernelSite::current().
[[nodiscard]] Result<KernelLaunch, std::string> launch_kernel(const std::filesystem::path& binary,
                                                              const std::filesystem::path& config,
                                                              const std::filesystem::path& data_dir,
                                                              bool tun);
[[nodiscard]] Result<KernelLaunch, std::string> launch_kernel(const std::filesystem::path& binary,
                                                              const std::filesystem::path& config,
                                                              const std::filesystem::path& data_dir,
                                                              bool tun, const KernelSite& site);

// The pid of a "StartTun" answer (ok true and a pid from 1 to 2^32-1), or the user's sentence for
// the answer or the failed exchange.
[[nodiscard]] Result<std::uint32_t, std::string> start_tun_outcome(
    const Result<nlohmann::json, HelperFailure>& answer);

// The log that shows a kernel of this launch kind starting: "mihomo.log" of the kernel folder for
// an own child, the helper's kernel log in TUN mode. Its size before the launch is the offset the
// readiness wait reads from, so that lines of an earlier run can neither make the new kernel look
// ready nor fail it (the helper appends to its log across starts).
[[nodiscard]] std::filesystem::path watched_kernel_log(const std::filesystem::path& data_dir,
                                                       bool tun, const KernelSite& site);
// The file's size in bytes; 0 when it cannot be read.
[[nodiscard]] std::uint64_t kernel_log_size(const std::filesystem::path& log);

}  // namespace vorla::desktop
