// KernelSite: where the kernel's launch, readiness wait and take-down meet the world outside the
// data folder: the tools they run, the helper's socket and its files, the bundle whose install
// script sets the helper up, and the mixed port the take-down waits for. The program uses
// KernelSite::current(); tests build one on a root of their own with an ephemeral port.
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "desktop/process/process_waits.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "desktop/tun/helper_install.hpp"

namespace vorla::desktop {

struct KernelSite {
  ToolPaths tools;                      // netstat, ps, kill and osascript among them
  std::filesystem::path helper_socket;  // the helper's Unix socket
  std::filesystem::path helper_kernel;  // the executable a helper-run kernel runs from
  std::filesystem::path helper_log;     // the helper-run kernel's log
  InstallSite install;                  // where install_helper finds the scripts and osascript
  std::uint16_t mixed_port = kMixedPort;

  // The active tool paths, helper_socket_path(), the helper's fixed files (kHelperKernelPath,
  // kHelperKernelLogPath), InstallSite::current() and 7899.
  [[nodiscard]] static KernelSite current();
};

}  // namespace vorla::desktop
