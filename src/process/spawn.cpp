/*
 * Starts a program through posix_spawn, with its standard streams, working folder and signal state
 * set up in the child rather than by changing the caller. The arguments are laid out as a
 * null-ended pointer array, then the descriptor and folder steps are recorded in one object and
 * the signal settings in another; both objects are released on every return path. Each setup call
 * runs only if the ones before it returned 0, so the first error code is the one handed back. The
 * child gets the caller's environment.
 */
#include "desktop/process/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include "spawn_fds.hpp"

extern char** environ;

namespace vorla::desktop::kernel_detail {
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

// A negative fd means the caller gave no stream, so the child gets /dev/null there instead of a
// closed descriptor.
int stream(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags) {
  if (fd < 0)
    return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
  return ::posix_spawn_file_actions_adddup2(actions, fd, target);
}

}  // namespace

Result<pid_t, int> spawn_program(const std::filesystem::path& program,
                                 const std::vector<std::string>& args, const SpawnIo& io) {
  // posix_spawn does no PATH search and would resolve a bare name against the current folder, so
  // such a name is refused as not found.
  if (!program.is_absolute()) return fail(ENOENT);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of argv_text, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return fail(ENOMEM);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int e = stream(actions.get(), io.in, 0, O_RDONLY);
  if (e == 0) e = stream(actions.get(), io.out, 1, O_WRONLY);
  if (e == 0) e = stream(actions.get(), io.err, 2, O_WRONLY);
  if (e == 0) e = spawn_only_std_fds(actions.get(), flags);
  if (e == 0 && io.cwd) e = ::posix_spawn_file_actions_addchdir_np(actions.get(), io.cwd->c_str());
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  // Neither can be caught; some systems refuse them in the set.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  // The signal mask is inherited across a spawn; without this the program would start with
  // whatever the calling thread had blocked.
  if (e == 0) e = ::posix_spawnattr_setsigmask(attr.get(), &empty);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (e == 0) e = ::posix_spawnattr_setflags(attr.get(), flags);
  if (e != 0) return fail(e);

  pid_t pid = -1;
  e = ::posix_spawn(&pid, argv_text[0].c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (e != 0) return fail(e);
  return pid;
}

}  // namespace vorla::desktop::kernel_detail
