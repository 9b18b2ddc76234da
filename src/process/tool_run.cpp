#include "desktop/process/tool_run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/child_output.hpp"
#include "base/unique_fd.hpp"
#include "desktop/process/spawn.hpp"

namespace vorla::desktop::kernel_detail {
namespace {

// Both ends close-on-exec, so a tool started by another thread at the same moment never inherits
// our write end (the read below would then never see the end of the output).
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
#if defined(__APPLE__)  // no pipe2
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return 0;
}

// The exit code, -1 for a death by a signal; or the errno value of a failed wait.
Result<int, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::optional<ToolRun> run_tool(const std::filesystem::path& tool,
                                const std::vector<std::string>& args, bool capture_output) {
  UniqueFd read_end, write_end;
  if (capture_output && make_pipe(read_end, write_end) != 0) return std::nullopt;
  SpawnIo io;
  io.out = capture_output ? write_end.get() : -1;
  const auto pid = spawn_program(tool, args, io);
  if (!pid) return std::nullopt;
  write_end.reset();

  ToolRun run;
  if (capture_output) {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        run.out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    read_end.reset();
  }
  const auto status = wait_for(*pid);
  if (!status) return std::nullopt;
  run.exit_status = *status;
  return run;
}

Result<ToolRun, int> run_tool_captured(const std::filesystem::path& tool,
                                       const std::vector<std::string>& args) {
  UniqueFd out_read, out_write, err_read, err_write;
  if (int e = make_pipe(out_read, out_write); e != 0) return fail(e);
  if (int e = make_pipe(err_read, err_write); e != 0) return fail(e);
  SpawnIo io;
  io.out = out_write.get();
  io.err = err_write.get();
  const auto pid = spawn_program(tool, args, io);
  if (!pid) return fail(pid.error());
  out_write.reset();
  err_write.reset();
  auto drained = drain_child_output(out_read.get(), err_read.get());
  // Closing our ends lets a tool still writing see EPIPE and end, so the wait below cannot hang
  // after a failed drain.
  out_read.reset();
  err_read.reset();
  const auto status = wait_for(*pid);
  if (!status) return fail(status.error());
  if (!drained) return fail(drained.error());
  ToolRun run;
  run.exit_status = *status;
  run.out = std::move(drained.value().out);
  run.err = std::move(drained.value().err);
  return run;
}

}  // namespace vorla::desktop::kernel_detail
