// Running one outside tool by its absolute path (never through the shell or PATH) and waiting for
// it: standard input on the null device, standard output captured or discarded, standard error
// discarded or captured beside it. Internal to the kernel module. Blocks the calling thread; any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::desktop::kernel_detail {

struct ToolRun {
  int exit_status = -1;  // the exit code, or -1 when the tool was ended by a signal
  std::string out;       // the captured standard output (raw bytes)
  std::string err;       // the captured standard error (run_tool_captured only)
};

// None when the tool could not be started or waited for.
[[nodiscard]] std::optional<ToolRun> run_tool(const std::filesystem::path& tool,
                                              const std::vector<std::string>& args,
                                              bool capture_output);

// Both output streams captured, read together. The error is the errno value of the reason the
// tool could not be started or waited for.
[[nodiscard]] Result<ToolRun, int> run_tool_captured(const std::filesystem::path& tool,
                                                     const std::vector<std::string>& args);

}  // namespace vorla::desktop::kernel_detail
