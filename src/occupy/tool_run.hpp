// Runs one outside tool by its absolute path (never through a shell or PATH) and waits for it.
// Standard input is the null device. Blocks the calling thread; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::desktop::occupy {

struct ToolOutput {
  std::string out;  // raw bytes; callers decode
  std::string err;
  int status = -1;  // the exit status, or -1 when a signal ended the tool
};

// Standard output and error captured. The error is the reason the tool could not be started.
[[nodiscard]] Result<ToolOutput, std::string> run_tool_captured(
    const std::filesystem::path& tool, const std::vector<std::string>& args);

// Standard output and error left to the program's own; the exit status, or -1 after a signal.
[[nodiscard]] Result<int, std::string> run_tool_inherited(const std::filesystem::path& tool,
                                                          const std::vector<std::string>& args);

}  // namespace vorla::desktop::occupy
