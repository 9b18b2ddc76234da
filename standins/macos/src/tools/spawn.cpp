/*
 * Runs a program to its end with posix_spawn and collects what it writes through two pipes. The
 * order is fixed: create the pipes, start the child, close the parent's write ends, drain both
 * pipes, then wait. Draining comes before waiting because a child that fills a pipe would block
 * and never exit. The wait happens even when draining failed, so no zombie stays behind.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/child_output.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace vorla::macos_standin {
namespace {

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

}  // namespace

std::optional<ChildResult> run_captured(const std::vector<std::string>& argv, std::string* error) {
  UniqueFd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) {
    if (error) *error = last_io_error_text();
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A pipe signals end of file only once its last write end is closed; with these still open the
  // drain would not end.
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    if (error) *error = io_error_text(rc);
    return std::nullopt;
  }
  Result<ChildOutput, int> output = drain_child_output(out_r.get(), err_r.get());
  int wstatus = 0;
  // A signal handled meanwhile can interrupt the wait, so it is repeated.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (!output) {
    if (error) *error = io_error_text(output.error());
    return std::nullopt;
  }
  ChildResult result;
  result.out = std::move(output->out);
  result.err = std::move(output->err);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return result;
}

}  // namespace vorla::macos_standin
