/*
 * Runs a program to its end and hands back its stdout, stderr and exit status. Each output stream
 * gets its own pipe; the child is spawned on the write ends, the parent closes its copies, drains
 * both read ends and then reaps the child. The call blocks for the whole of that.
 */
#include "child_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/child_output.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace vorla::desktop {
namespace {

// On failure errno is still that of pipe(), which run_child returns as its error.
bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  // Set at once, so a child spawned by another thread meanwhile cannot keep a write end open.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// Frees the spawn objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

// The error is an errno value from making the pipes or spawning; a child that ran and exited
// non-zero is still a result.
Result<ChildRun, int> run_child(const std::filesystem::path& program,
                                const std::vector<std::string>& args) {
  UniqueFd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return fail(errno);

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  // macOS: only the three standard descriptors survive the exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // File actions run in the order added, so this comes after the dup2 calls that need the pipe
  // descriptors.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  // The program may ignore SIGPIPE; the child gets the usual default back.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers reach into argv_text, which must not change from here until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // A pipe reports end of file only once every write end is closed, the parent's included.
  out_w.reset();
  err_w.reset();
  if (rc != 0) return fail(rc);

  auto drained = drain_child_output(out_r.get(), err_r.get());
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ChildRun run;
  if (drained) {
    run.out = std::move(drained->out);
    run.err = std::move(drained->err);
  }
  // Exit code 3 gives 3; death by a signal gives -1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

}  // namespace vorla::desktop
