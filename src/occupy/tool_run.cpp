#include "tool_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/child_output.hpp"
#include "base/io_error.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace vorla::desktop::occupy {
namespace {

// Both ends close-on-exec, so a tool started at the same time by another thread never holds our
// write end open (which would keep the read from ever seeing the end).
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

class SpawnActions {  // one owner
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

Result<pid_t, std::string> spawn(const std::filesystem::path& tool,
                                 const std::vector<std::string>& args, SpawnActions& actions) {
  std::vector<std::string> argv_text{tool.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, argv_text[0].c_str(), actions.get(), nullptr, argv.data(), environ);
  if (rc != 0) return fail(io_error_text(rc));
  return pid;
}

int wait_status(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

Result<ToolOutput, std::string> run_tool_captured(const std::filesystem::path& tool,
                                                  const std::vector<std::string>& args) {
  UniqueFd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return fail(last_io_error_text());
  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_w.get(), 2);
  auto pid = spawn(tool, args, actions);
  out_w.reset();
  err_w.reset();
  if (!pid) return fail(pid.error());
  auto drained = drain_child_output(out_r.get(), err_r.get());
  // Closed before the wait: after a failed read a tool still writing gets SIGPIPE instead of
  // blocking on a full pipe, and it is always reaped.
  out_r.reset();
  err_r.reset();
  ToolOutput result;
  result.status = wait_status(*pid);
  if (!drained) return fail(io_error_text(drained.error()));
  result.out = std::move(drained->out);
  result.err = std::move(drained->err);
  return result;
}

Result<int, std::string> run_tool_inherited(const std::filesystem::path& tool,
                                            const std::vector<std::string>& args) {
  SpawnActions actions;
  auto pid = spawn(tool, args, actions);
  if (!pid) return fail(pid.error());
  return wait_status(*pid);
}

}  // namespace vorla::desktop::occupy
