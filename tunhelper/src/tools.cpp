/*
 * Runs the system tools for the rest of the helper and returns exit status and output as one
 * result. The program is named by a full path from ToolPaths, and the child's environment is a
 * fixed list, not a copy of the helper's.
 */
#include "tunhelper/tools.hpp"

#include "base/io_error.hpp"
#include "base/process.hpp"
#include "fs_util.hpp"

namespace vorla::tunhelper::tools {

std::vector<std::string> child_environment() { return {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}; }

ToolPaths ToolPaths::in_folder(const std::string& folder) {
  // The values are positional and must keep the order of ToolPaths' fields.
  return ToolPaths{fs::join(folder, "codesign"), fs::join(folder, "stat"),
                   fs::join(folder, "netstat"), fs::join(folder, "route"),
                   fs::join(folder, "launchctl")};
}

Result<ToolResult, std::string> run_tool(const std::string& program,
                                         const std::vector<std::string>& args, Output output) {
  const ChildStream stream =
      output == Output::Capture ? ChildStream::Capture : ChildStream::Discard;
  ChildRun run =
      run_program(program, args, {.out = stream, .err = stream, .env = child_environment()});
  // Only a program that did not run is an error. A non-zero exit is a normal result, so callers
  // for whom it matters must test status themselves.
  if (!run.ran()) return fail(io_error_text(run.code));
  return ToolResult{run.exit_status(), std::move(run.out), std::move(run.err)};
}

}  // namespace vorla::tunhelper::tools
