#include "spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "tunhelper/platform.hpp"

namespace vorla::tunhelper::spawn {

Result<pid_t, std::string> start(const std::vector<std::string>& argv, int in_fd, int out_fd,
                                 int err_fd) {
  if (argv.empty()) return fail(io_error_text(EINVAL));
  // exec would cut an argument at a NUL and run something other than what was asked for.
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return fail(io_error_text(EINVAL));
  }
  // A failed exec reports its errno through this pipe; a successful one closes it.
  int exec_pipe[2];
  if (::pipe(exec_pipe) != 0) return fail(last_io_error_text());
  UniqueFd exec_r(exec_pipe[0]), exec_w(exec_pipe[1]);
  ::fcntl(exec_r.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(exec_w.get(), F_SETFD, FD_CLOEXEC);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return fail(last_io_error_text());
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    ::dup2(exec_w.get(), 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    platform::close_descriptors_from(4);
    // Default dispositions for the child, not the helper's ignored SIGPIPE.
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(3, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  exec_w.reset();
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return fail(io_error_text(exec_errno));
  }
  return pid;
}

}  // namespace vorla::tunhelper::spawn
