// The calls the shell makes into the proxy connection: crash recovery at start-up, the
// subscription prefetch, the clean-up at sign-out and exit, and the helper client that
// uninstall_tun_helper uses. The proxy connection owns them; until it is built they are
// placeholders (src/proxy_hooks.cpp) that do nothing, or fail with the NotImplemented message.
// Thread rules are each function's own; see its line.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/app_state.hpp"

namespace vorla::desktop {

// Re-applies a system proxy left changed by a crash ("proxy-backup.json"); the setup hook ignores
// the result. Main thread, before any command exists.
Status<std::string> restore_system_proxy(const std::filesystem::path& data_dir);

// Stops a kernel that the helper still runs for an earlier run of the program. Main thread.
void stop_helper_kernel(const std::filesystem::path& data_dir);

// Starts the subscription prefetch for the held session unless one of the current generation
// runs. Any thread; returns at once.
void start_prefetch(AppState& state);

// Ends whatever connection this program made and restores the system proxy; blocks until the
// kernel has stopped. The shell discards its KernelStatus. Main thread (sign-out, exit).
void disconnect_cleanup(Guarded<KernelState>& kernel_state, const std::filesystem::path& data_dir);

// The helper's socket client: one request frame, one reply, with a receive timeout.
Result<nlohmann::json, std::string> helper_request(const nlohmann::json& request,
                                                   int receive_timeout_secs);
// {"v": 1, "cmd": "Uninstall"}
nlohmann::json uninstall_request();
// The bundle's script of that name in "Contents/Resources/macos", or the refusal text.
Result<std::filesystem::path, std::string> locate_bundled_script(std::string_view file_name);
// Runs the script through an administrator prompt; the removal form has its own texts.
Status<std::string> run_script_as_admin(const std::filesystem::path& script,
                                        std::string_view prompt, bool removes_helper);

// The same calls as values, so the shell's start-up, sign-out and exit can be driven in tests
// with counting fakes. The real ones are the defaults.
struct ShellHooks {
  Status<std::string> (*restore_system_proxy)(const std::filesystem::path&) =
      &desktop::restore_system_proxy;
  void (*stop_helper_kernel)(const std::filesystem::path&) = &desktop::stop_helper_kernel;
  void (*start_prefetch)(AppState&) = &desktop::start_prefetch;
  void (*disconnect_cleanup)(Guarded<KernelState>&, const std::filesystem::path&) =
      &desktop::disconnect_cleanup;
};

}  // namespace vorla::desktop
