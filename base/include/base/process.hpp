// Starting other programs, the one way every component does it: posix_spawn of an absolute path
// (never a shell, never a PATH lookup) with argv[0] the path itself, standard streams as asked
// (a descriptor of the caller, or the null device), no other descriptor of this process -- not
// even one a library opened without close-on-exec --, an empty signal mask and default signal
// actions (a mask or an ignored SIGPIPE of ours must not reach the program), and an explicit
// environment. Nothing else is changed: no parent-death signal, no new session.
//
// spawn_program only starts the program; run_program also waits for it and reads what it prints.
// Stateless; any thread. run_program blocks its thread until the program has ended.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla {

// A copy of this process's environment now, one "NAME=value" each: the default environment of
// SpawnIo and RunOptions, and the one place that reads it. A program that must not read its
// environment (the root helper) names its own in every SpawnIo and RunOptions and so never links
// this; its test checks the binary imports no environment access.
[[nodiscard]] std::vector<std::string> current_environment();

struct SpawnIo {
  // A descriptor of the caller for standard input, output and error; -1: the null device.
  int in = -1;
  int out = -1;
  int err = -1;
  // The program's working folder; none: ours.
  std::optional<std::filesystem::path> cwd = std::nullopt;
  // The program's whole environment, one "NAME=value" each. The default is taken where the value
  // is made, in the caller's code.
  std::vector<std::string> env = current_environment();
};

// The new process's pid, or the errno value of the reason it could not be started (posix_spawn
// reports a failed exec too): ENOENT for a relative path, EINVAL for a NUL inside the path, an
// argument or an environment entry (exec would cut it there and run something else than asked).
[[nodiscard]] Result<pid_t, int> spawn_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& args,
                                               const SpawnIo& io);

// Where a standard output stream of run_program goes.
enum class ChildStream {
  Discard,  // the null device
  Capture,  // read into ChildRun's out or err
  Inherit,  // this process's own stream
};

// Kept of each captured stream; the rest is read and dropped, so the program never waits on a
// full pipe. Far above what any tool we run prints.
inline constexpr std::size_t kChildOutputCap = std::size_t{16} << 20;

struct RunOptions {
  ChildStream out = ChildStream::Capture;
  ChildStream err = ChildStream::Capture;
  int in = -1;  // a descriptor of the caller for standard input; -1: the null device
  std::vector<std::string> env = current_environment();  // as SpawnIo::env
  std::size_t output_cap = kChildOutputCap;              // per captured stream
};

// How a run ended. Which of `code`'s meanings applies depends on it.
enum class ChildEnd {
  Exited,      // code: the exit status
  Signaled,    // code: the signal that ended it
  NotStarted,  // code: the errno value of why it could not be started
  WaitFailed,  // code: the errno value of the failed wait; whether and how it ended is unknown
  ReadFailed,  // code: the errno value of a failed read of its output; it was waited for
};

struct ChildRun {
  ChildEnd end = ChildEnd::NotStarted;
  int code = 0;
  std::string out;  // the captured standard output, raw bytes
  std::string err;  // the captured standard error, raw bytes

  // It ran to its end: an exit status or a signal, and all of its captured output.
  [[nodiscard]] bool ran() const { return end == ChildEnd::Exited || end == ChildEnd::Signaled; }
  // It exited with status 0.
  [[nodiscard]] bool succeeded() const { return end == ChildEnd::Exited && code == 0; }
  // The exit status, -1 after a signal (the callers' convention); meaningful once ran().
  [[nodiscard]] int exit_status() const { return end == ChildEnd::Exited ? code : -1; }
};

// Runs the program to its end. Both captured streams are read together (see base/child_output),
// and our read ends are closed before the wait, so a program still writing after a failed read
// gets EPIPE and ends instead of blocking the wait.
[[nodiscard]] ChildRun run_program(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   const RunOptions& options = {});

}  // namespace vorla
