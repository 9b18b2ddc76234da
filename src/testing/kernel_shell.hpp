// A kernel of an earlier run, as a test sets one up: a shell of the test's own starts `binary`
// in the background with "-d dir -f config", its output appended to `log`, writes the kernel's
// pid to `pid_file` and stays to reap it. The kernel is the shell's child, not the test's.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop::testing {

[[nodiscard]] inline Result<testsupport::TestProcess, std::string> start_kernel_in_shell(
    const std::filesystem::path& binary, const std::filesystem::path& dir,
    const std::filesystem::path& config, const std::filesystem::path& log,
    const std::filesystem::path& pid_file) {
  return testsupport::TestProcess::start(
      {.argv = {"/bin/sh", "-c",
                "\"$0\" -d \"$1\" -f \"$2\" >>\"$3\" 2>&1 & echo $! >\"$4\"; wait",
                binary.string(), dir.string(), config.string(), log.string(), pid_file.string()},
       .out = testsupport::Stream::null(),
       .err = testsupport::Stream::same_as_stdout()});
}

}  // namespace vorla::desktop::testing
