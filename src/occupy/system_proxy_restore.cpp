// Crash recovery of the system proxy. Nothing sets the system proxy yet, so no backup this
// program wrote can exist: there is nothing to restore.
#include "desktop/proxy_hooks.hpp"

namespace vorla::desktop {

Status<std::string> restore_system_proxy(const std::filesystem::path&) { return {}; }

}  // namespace vorla::desktop
