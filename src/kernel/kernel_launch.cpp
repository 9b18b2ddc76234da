/*
 * Starts the kernel in one of two ways and returns a KernelLaunch that records which one. Both
 * ways first need the data folder and the kernel folder. Without TUN the binary is spawned as a
 * direct child whose output goes to the kernel log. With TUN the helper is first brought to a
 * ready state, then asked over its socket to start the kernel, and the pid it answers with goes
 * into the pid file. Failures come back as finished sentences in the error side of the result.
 */
#include "desktop/kernel/kernel_launch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/io_error.hpp"
#include "base/process.hpp"
#include "base/unique_fd.hpp"
#include "client/private_file.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measured on the steady clock, so a change of the system time neither shortens nor stretches the
// wait.
constexpr auto kHelperReadyWait = 2s;
constexpr auto kHelperReadyPoll = 100ms;

// Shared by two outcomes of start_tun_outcome: an ok reply without a usable pid, and an error text
// that names Digest or MissingOfficial.
constexpr std::string_view kKernelCheckFailed = "官方内核校验没有通过。TUN 未启用。网络未改动。";

// The data folder as the program makes it (0700), then the kernel folder (0777 before the umask).
Status<std::string> make_kernel_dir(const fs::path& data_dir, const fs::path& dir) {
  if (auto made = ensure_data_dir(data_dir); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  // Saved at once: the stat below may overwrite errno, and the final text must describe the mkdir
  // failure.
  const int err = errno;
  struct stat st {};
  // EEXIST alone is not enough, since a plain file of that name must still fail. stat follows
  // links, so a symlink to a folder is accepted.
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(io_error_text(err));
}

Result<KernelLaunch, std::string> launch_own_child(const fs::path& binary, const fs::path& config,
                                                   const KernelPaths& paths) {
  // Appended to, never truncated: the output of earlier runs stays above the new one.
  UniqueFd log(
      ::open(paths.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  // O_NOFOLLOW also leads here when the last part of the log path is a symlink.
  if (!log) return fail("无法写内核日志。" + last_io_error_text());
  SpawnIo io;
  io.out = log.get();
  io.err = log.get();  // one open file, so both streams append in order
  io.cwd = paths.dir;
  std::error_code ec;
  // Resolved against this process's current folder, because the child starts in paths.dir, where a
  // relative path would name something else. If that fails, the path is passed on as given.
  const fs::path program = fs::absolute(binary, ec);
  const auto pid =
      spawn_program(ec ? binary : program, {"-d", paths.dir.string(), "-f", config.string()}, io);
  if (!pid) return fail("无法启动内核。" + io_error_text(pid.error()));
  // No exit status yet: kernel_alive fills it in when it reaps the child.
  return KernelLaunch{OwnChild{static_cast<std::uint32_t>(*pid), std::nullopt}};
}

// "Hello" after an install: ready within 2 s, polled every 100 ms.
bool helper_ready_after_install(const fs::path& socket) {
  const auto start = Clock::now();
  while (true) {
    if (helper_hello(socket).kind == HelperCheckKind::Ready) return true;
    const auto elapsed = Clock::now() - start;
    if (elapsed >= kHelperReadyWait) return false;
    // The sleep is cut to the time left: at 1.95 s it lasts 50 ms instead of 100, and one last
    // hello follows before the wait is given up.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(kHelperReadyPoll, kHelperReadyWait - elapsed));
  }
}

// Ready, or the sentence that ends the launch.
Status<std::string> ensure_helper(const KernelSite& site) {
  const HelperCheck first = helper_hello(site.helper_socket);
  std::string_view prompt;
  switch (first.kind) {
    case HelperCheckKind::Ready:
      // Ready twice in a row; an installed helper that then answers otherwise is never
      // reinstalled here.
      if (helper_hello(site.helper_socket).kind == HelperCheckKind::Ready) return {};
      return fail(std::string(kHelperNotReadyText));
    case HelperCheckKind::NotInstalled:
      prompt = kHelperInstallPrompt;
      break;
    case HelperCheckKind::NeedsUpgrade:
      prompt = kHelperUpgradePrompt;
      break;
    case HelperCheckKind::Message:
      return fail(first.message);
  }
  // The two cases that break out of the switch share this call and differ only in the prompt.
  if (auto installed = install_helper(site.install, prompt); !installed) return installed;
  if (!helper_ready_after_install(site.helper_socket))
    return fail(std::string(kHelperNotReadyText));
  return {};
}

Result<KernelLaunch, std::string> launch_through_helper(const fs::path& config,
                                                        const fs::path& data_dir,
                                                        const KernelSite& site) {
  const KernelPaths paths = kernel_paths(data_dir);
  std::error_code ec;
  // Done before the helper is contacted, so that files of an earlier run are not taken for this
  // one's. It is best effort: a missing file is no error for fs::remove, and ec is not looked at.
  fs::remove(paths.tun_stop, ec);
  fs::remove(paths.elevate_log, ec);
  if (auto ready = ensure_helper(site); !ready) return fail(std::move(ready).error());
  const auto pid = start_tun_outcome(
      helper_request(site.helper_socket, start_tun_request(config), kStartTunReceiveSecs));
  if (!pid) return fail(pid.error());
  // On failure the helper's kernel keeps running; the start stops it.
  if (auto written = write_pid_file(data_dir, *pid); !written) {
    return fail("无法记录内核进程。" + written.error());
  }
  // start_tun_outcome lets only 1 to 4294967295 through, so the pid recorded here is not 0.
  return KernelLaunch{HelperRun{*pid}};
}

// A reply that is no object, a missing key and a value that is no string all read as empty text,
// so a numeric "code" simply matches none of the comparisons in start_tun_outcome.
std::string text_member(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return "";
  const auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : "";
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Settles transport failures first, then an ok reply, then the exact code, and last the substrings
// of the error text. The first matching group wins: an error holding both "Geo" and "Config" gets
// the Geo sentence. What matches nothing ends as the helper-not-ready text.
Result<std::uint32_t, std::string> start_tun_outcome(
    const Result<nlohmann::json, HelperFailure>& answer) {
  if (!answer) {
    if (answer.error().is_unreachable()) return fail(std::string(kHelperNotReadyText));
    // Relies on a failure that is not unreachable carrying a message.
    return fail(*answer.error().message);
  }
  const nlohmann::json& reply = answer.value();
  if (reply_ok(reply)) {
    const auto it = reply.find("pid");
    if (it != reply.end() && it->is_number_unsigned()) {
      // Read as 64 bits so that 4294967296 is seen as too large instead of being cut to 0.
      // Negative, fractional and text pids were already turned away by the type check.
      const auto pid = it->get<std::uint64_t>();
      if (pid > 0 && pid <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(pid);
    }
    return fail(std::string(kKernelCheckFailed));
  }
  const std::string code = text_member(reply, "code");
  const std::string error = text_member(reply, "error");
  if (code == "auth") return fail(std::string(kHelperRefusedText));
  if (code == "upgrade") return fail(std::string(kHelperUpgradePrompt));
  if (contains_any(error, {"Geo"}))
    return fail(std::string("地理库校验没有通过。TUN 未启用。网络未改动。"));
  if (contains_any(error, {"Digest", "MissingOfficial"}))
    return fail(std::string(kKernelCheckFailed));
  if (contains_any(error, {"Shell", "UserBinary", "UserScript"})) {
    return fail(std::string("TUN 拒绝了不受信任的程序。网络未改动。"));
  }
  if (contains_any(error, {"Config", "Device", "TunOff", "PathEscape", "Metacharacters"})) {
    return fail(std::string("TUN 配置不正确。网络未改动。"));
  }
  return fail(std::string(kHelperNotReadyText));
}

Result<KernelLaunch, std::string> launch_kernel(const fs::path& binary, const fs::path& config,
                                                const fs::path& data_dir, bool tun,
                                                const KernelSite& site) {
  const KernelPaths paths = kernel_paths(data_dir);
  if (auto made = make_kernel_dir(data_dir, paths.dir); !made) {
    return fail("无法创建内核目录。" + made.error());
  }
  // The helper's request names only the configuration, so binary plays no part with TUN.
  if (tun) return launch_through_helper(config, data_dir, site);
  return launch_own_child(binary, config, paths);
}

Result<KernelLaunch, std::string> launch_kernel(const fs::path& binary, const fs::path& config,
                                                const fs::path& data_dir, bool tun) {
  return launch_kernel(binary, config, data_dir, tun, KernelSite::current());
}

// The tun flag must be the one given to launch_kernel, or the wrong log is watched.
fs::path watched_kernel_log(const fs::path& data_dir, bool tun, const KernelSite& site) {
  return tun ? site.helper_log : kernel_paths(data_dir).log;
}

// Because the child's log is appended to, its size before a start is the offset where that run's
// output begins. A missing file, or one that is not regular, counts as 0.
std::uint64_t kernel_log_size(const fs::path& log) {
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace vorla::desktop
