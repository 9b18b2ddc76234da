#include "base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/child_output.hpp"
#include "base/net.hpp"
#include "base/unique_fd.hpp"
#include "process_fds.hpp"

namespace vorla {
namespace {

class SpawnActions {  // one owner
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttr {  // one owner
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// A source below 3 is first copied above them: the dup2 steps onto 0, 1 and 2 could otherwise
// overwrite a source before its own turn, and a dup2 of a descriptor onto itself keeps its
// close-on-exec flag on some systems. `copy` owns the copy until the spawn is done.
int stream(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags,
           UniqueFd& copy) {
  if (fd < 0)
    return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
  if (fd < 3) {
    copy.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy) return errno;
    fd = copy.get();
  }
  return ::posix_spawn_file_actions_adddup2(actions, fd, target);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The wait status, or the errno value of a failed wait.
Result<int, int> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno);
  }
  return status;
}

// The write end for the child: the pipe's, ours, or none (the null device, also for a stream of
// ours that is closed).
int child_side(ChildStream mode, const net::Pipe& pipe, int own) {
  switch (mode) {
    case ChildStream::Discard:
      return -1;
    case ChildStream::Capture:
      return pipe.write_end.get();
    case ChildStream::Inherit:
      return ::fcntl(own, F_GETFD) < 0 ? -1 : own;
  }
  return -1;
}

}  // namespace

Result<pid_t, int> spawn_program(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, const SpawnIo& io) {
  if (!program.is_absolute()) return fail(ENOENT);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  for (const std::string& a : argv_text) {
    if (has_nul(a)) return fail(EINVAL);
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = io.env;
  std::vector<char*> envp;
  for (auto& e : env_text) {
    if (has_nul(e)) return fail(EINVAL);
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail(ENOMEM);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  UniqueFd in_copy, out_copy, err_copy;
  int e = stream(actions.get(), io.in, 0, O_RDONLY, in_copy);
  if (e == 0) e = stream(actions.get(), io.out, 1, O_WRONLY, out_copy);
  if (e == 0) e = stream(actions.get(), io.err, 2, O_WRONLY, err_copy);
  if (e == 0) e = process_detail::spawn_only_std_fds(actions.get(), flags);
  if (e == 0 && io.cwd) e = ::posix_spawn_file_actions_addchdir_np(actions.get(), io.cwd->c_str());
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  // Neither can be caught; some systems refuse them in the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  if (e == 0) e = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (e == 0) e = ::posix_spawnattr_setflags(attr.get(), flags);
  if (e != 0) return fail(e);

  pid_t pid = -1;
  e = ::posix_spawn(&pid, argv_text[0].c_str(), actions.get(), attr.get(), argv.data(),
                    envp.data());
  if (e != 0) return fail(e);
  return pid;
}

ChildRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
  ChildRun run;
  net::Pipe out_pipe, err_pipe;
  for (auto [mode, pipe] : {std::pair{options.out, &out_pipe}, std::pair{options.err, &err_pipe}}) {
    if (mode != ChildStream::Capture) continue;
    auto made = net::open_pipe();
    if (!made) {
      run.code = made.error();
      return run;  // NotStarted
    }
    *pipe = std::move(made).value();
  }

  // Every member named: a SpawnIo made here must not take this process's environment by default.
  const SpawnIo io{.in = options.in,
                   .out = child_side(options.out, out_pipe, STDOUT_FILENO),
                   .err = child_side(options.err, err_pipe, STDERR_FILENO),
                   .cwd = std::nullopt,
                   .env = options.env};
  const auto pid = spawn_program(program, args, io);
  // Only the child may hold the write ends now, so each read below ends when the child's does.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  if (!pid) {
    run.code = pid.error();
    return run;  // NotStarted
  }

  // A stream not captured has no read end (-1), which the drain skips.
  auto drained =
      drain_child_output(out_pipe.read_end.get(), err_pipe.read_end.get(), options.output_cap);
  // Closed before the wait: after a failed read a program still writing gets SIGPIPE (or EPIPE)
  // instead of blocking on a full pipe, so the wait cannot hang.
  out_pipe.read_end.reset();
  err_pipe.read_end.reset();
  const auto status = wait_for(*pid);
  if (!status) {
    run.end = ChildEnd::WaitFailed;
    run.code = status.error();
    return run;
  }
  if (!drained) {
    run.end = ChildEnd::ReadFailed;
    run.code = drained.error();
    return run;
  }
  if (WIFEXITED(*status)) {
    run.end = ChildEnd::Exited;
    run.code = WEXITSTATUS(*status);
  } else {
    run.end = ChildEnd::Signaled;
    run.code = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }
  run.out = std::move(drained.value().out);
  run.err = std::move(drained.value().err);
  return run;
}

}  // namespace vorla
