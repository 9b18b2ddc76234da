// Starting one program by its absolute path with posix_spawn, the way every program this module
// starts is started (the kernel, the tools): standard streams as given (a descriptor of ours, or
// the null device), no other descriptor of this process, whatever a library opened without
// close-on-exec (a root prompt or the kernel must not inherit our sockets), an empty signal mask
// and default signal actions (a mask or an ignored SIGPIPE of ours must not reach the program),
// the environment inherited. Nothing else is changed: no parent-death signal, no new session, so a
// kernel outlives this program when it crashes. Internal to the kernel module; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::desktop::kernel_detail {

struct SpawnIo {
  // A descriptor of this process for standard input, output and error; -1: the null device.
  int in = -1;
  int out = -1;
  int err = -1;
  // The program's working folder; none: ours.
  std::optional<std::filesystem::path> cwd;
};

// The new process's pid, or the errno value of the reason it could not be started (posix_spawn
// reports a failed exec too).
[[nodiscard]] Result<pid_t, int> spawn_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const SpawnIo& io);

}  // namespace vorla::desktop::kernel_detail
