// Taking the connection down and leaving the Mac as it was: the kernel stopped whichever way it
// runs (desktop/kernel/kernel_stop.hpp), the system proxy restored from its backup, and the
// outcome reported as a KernelStatus and a connection-log line.
//
// disconnect_cleanup holds the kernel lock only to raise the generation and take the record out;
// everything else runs without it. Every wait is bounded but an administrator prompt. Blocks its
// thread: the blocking pool for disconnect_kernel, the main thread at sign-out and exit, the
// status monitor's task. Any thread.
#pragma once

#include <filesystem>

#include "desktop/kernel/kernel_site.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

// Ends whatever connection this program made; never fails (the phase and message say how far it
// got). The form without a site uses KernelSite::current().
KernelStatus disconnect_cleanup(Guarded<KernelState>& kernel_state,
                                const std::filesystem::path& data_dir);
KernelStatus disconnect_cleanup(Guarded<KernelState>& kernel_state,
                                const std::filesystem::path& data_dir, const KernelSite& site);

}  // namespace vorla::desktop
