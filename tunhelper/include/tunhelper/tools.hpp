// The outside programs the helper runs, by absolute path only (never a shell, never PATH), and
// the runner that starts one and waits for it. Values and stateless functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::tunhelper::tools {

struct ToolPaths {
  std::string codesign;
  std::string stat;
  std::string netstat;
  std::string route;
  std::string launchctl;

  // Compiled in: the system's tools on macOS, the build's stand-in folder on Linux.
  [[nodiscard]] static ToolPaths production();
  // Every tool under its own name in one folder (the stand-in layout).
  [[nodiscard]] static ToolPaths in_folder(const std::string& folder);
};

// The whole environment of every program the helper starts (its tools and the kernel), fixed
// here as launchd gives it to daemons: the helper reads nothing from the environment it was
// started with, and a child's behaviour never depends on it.
[[nodiscard]] std::vector<std::string> child_environment();

enum class Output { Discard, Capture };

struct ToolResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs program (an absolute path) with args through base/process.hpp, standard input from the
// null device and a fixed environment (PATH=/usr/bin:/bin:/usr/sbin:/sbin only); waits without a
// time limit. The error is the system error's text when it could
// not be started, waited for or its output read.
[[nodiscard]] Result<ToolResult, std::string> run_tool(const std::string& program,
                                                       const std::vector<std::string>& args,
                                                       Output output);

}  // namespace vorla::tunhelper::tools
