// The shell's calls into the kernel's take-down. Nothing starts a kernel yet, so there is nothing
// this program could have left running: both calls have nothing to stop.
#include "desktop/proxy_hooks.hpp"

namespace vorla::desktop {

void stop_helper_kernel(const std::filesystem::path&) {}

void disconnect_cleanup(Guarded<KernelState>&, const std::filesystem::path&) {}

}  // namespace vorla::desktop
