// The calls that the start-up, sign-out and exit make into the modules below: crash recovery at
// start-up, the subscription prefetch of a restored session, and the take-down at sign-out and
// exit. Values, so tests can drive the start-up and exit with counting fakes; the real calls are
// the defaults.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "desktop/connection/disconnect.hpp"
#include "desktop/kernel/leftover_kernels.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/prefetch/prefetch.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

struct AppHooks {
  // Re-applies a system proxy left changed by a crash; the setup hook ignores the result.
  Status<std::string> (*restore_system_proxy)(const std::filesystem::path&) =
      &desktop::restore_system_proxy;
  // Stops a kernel that the helper still runs for an earlier run of the program.
  void (*stop_helper_kernel)(const std::filesystem::path&) = &desktop::stop_helper_kernel;
  // Starts the prefetch for the held session; returns at once.
  void (*start_prefetch)(AppState&) = &desktop::start_prefetch;
  // Ends whatever connection this program made; blocks until the kernel has stopped.
  KernelStatus (*disconnect_cleanup)(Guarded<KernelState>&,
                                     const std::filesystem::path&) = &desktop::disconnect_cleanup;
};

}  // namespace vorla::desktop
