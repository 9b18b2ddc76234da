#include "tunhelper/tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.hpp"
#include "base/unique_fd.hpp"
#include "fs_util.hpp"
#include "spawn.hpp"

namespace vorla::tunhelper::tools {
namespace {

// pipe2 is not on macOS; the helper has one thread, so setting the flag afterwards is race-free.
bool cloexec_pipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

ToolPaths ToolPaths::in_folder(const std::string& folder) {
  return ToolPaths{fs::join(folder, "codesign"), fs::join(folder, "stat"),
                   fs::join(folder, "netstat"), fs::join(folder, "route"),
                   fs::join(folder, "launchctl")};
}

Result<ToolResult, std::string> run_tool(const std::string& program,
                                         const std::vector<std::string>& args, Output output) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const bool capture = output == Output::Capture;
  if (capture && (!cloexec_pipe(out_pipe) || !cloexec_pipe(err_pipe))) {
    std::string text = last_io_error_text();
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return fail(text);
  }
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]), err_r(err_pipe[0]), err_w(err_pipe[1]);
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return fail(last_io_error_text());

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = spawn::start(argv, null_fd.get(), capture ? out_w.get() : null_fd.get(),
                              capture ? err_w.get() : null_fd.get());
  if (!started) return fail(started.error());
  const pid_t pid = *started;
  out_w.reset();
  err_w.reset();

  ToolResult result;
  if (capture) {
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[8192];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace vorla::tunhelper::tools
