// The calls the shell makes into the proxy connection: crash recovery at start-up, the
// subscription prefetch, the clean-up at sign-out and exit, and the helper's removal that
// uninstall_tun_helper runs. The proxy connection owns them; until it is built they are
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

struct KernelStatus;  // the kernel's status reply, desktop/kernel/kernel_state.hpp

// Re-applies a system proxy left changed by a crash ("proxy-backup.json"); the setup hook ignores
// the result. Main thread, before any command exists.
Status<std::string> restore_system_proxy(const std::filesystem::path& data_dir);

// Stops a kernel that the helper still runs for an earlier run of the program. Main thread.
void stop_helper_kernel(const std::filesystem::path& data_dir);

// Starts the subscription prefetch for the held session unless one of the current generation
// runs. Any thread; returns at once.
void start_prefetch(AppState& state);

// Ends whatever connection this program made and restores the system proxy; blocks until the
// kernel has stopped (src/kernel, desktop/kernel/kernel_stop.hpp). The shell discards its
// KernelStatus. Main thread (sign-out, exit).
KernelStatus disconnect_cleanup(Guarded<KernelState>& kernel_state,
                                const std::filesystem::path& data_dir);

// Removes the TUN helper: its own "Uninstall" over the socket, else the bundle's uninstall script
// behind the administrator prompt (src/tun). The success text, or the user's message. Main
// thread; blocks for the exchange and, on the script road, until the prompt is answered.
Result<std::string, std::string> uninstall_tun_helper();

// The same calls as values, so the shell's start-up, sign-out and exit can be driven in tests
// with counting fakes. The real ones are the defaults.
struct ShellHooks {
  Status<std::string> (*restore_system_proxy)(const std::filesystem::path&) =
      &desktop::restore_system_proxy;
  void (*stop_helper_kernel)(const std::filesystem::path&) = &desktop::stop_helper_kernel;
  void (*start_prefetch)(AppState&) = &desktop::start_prefetch;
  KernelStatus (*disconnect_cleanup)(Guarded<KernelState>&,
                                     const std::filesystem::path&) = &desktop::disconnect_cleanup;
};

}  // namespace vorla::desktop
