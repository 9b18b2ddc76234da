// Runs one program by its absolute path with arguments (never through a shell's parsing or PATH)
// and waits for it: standard input the null device, standard output and error captured, no other
// descriptor of this process inherited (a root prompt must not receive them). Blocks the calling
// thread until the program has ended; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::desktop {

struct ChildRun {
  std::string out;  // raw bytes; callers decode
  std::string err;
  int status = -1;  // the exit status, or -1 when a signal ended the program
};

// The error is the errno value of the reason the program could not be started.
[[nodiscard]] Result<ChildRun, int> run_child(const std::filesystem::path& program,
                                              const std::vector<std::string>& args);

}  // namespace vorla::desktop
