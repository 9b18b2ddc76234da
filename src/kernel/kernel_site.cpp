/*
 * Collects the running system's tool paths, helper paths, install site and mixed port in one
 * KernelSite, so the other kernel code can take them as a parameter.
 */
#include "desktop/kernel/kernel_site.hpp"

#include "desktop/process/kernel_paths.hpp"
#include "desktop/tun/helper_client.hpp"

namespace vorla::desktop {

KernelSite KernelSite::current() {
  KernelSite site;
  site.tools = active_tool_paths();
  site.helper_socket = helper_socket_path();
  site.helper_kernel = std::filesystem::path(kHelperKernelPath);
  site.helper_log = std::filesystem::path(kHelperKernelLogPath);
  site.install = InstallSite::current();
  site.mixed_port = kMixedPort;
  return site;
}

}  // namespace vorla::desktop
