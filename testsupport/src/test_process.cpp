/*
 * Starts child processes with chosen streams, environment, folder and user, and ends them with the
 * object that owns them. start() forks and learns over a close-on-exec pipe whether exec worked,
 * so a failed set-up comes back as text and not as an exit status. run_to_end() builds on it,
 * first polling the pipes and then waiting for the exit, all within one deadline. A set status_
 * means that the child has been reaped; from then on the methods neither signal nor wait for the
 * pid, which the kernel may have given to another process.
 */
#include "testsupport/test_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace vorla::testsupport {
namespace {

using namespace std::chrono_literals;

// There is no destructor, so each path through start() has to close the ends it does not hand on.
struct Pipe {
  int read = -1;
  int write = -1;
  bool make() {
    int fds[2];
    // Close-on-exec keeps these numbers out of the new program; the copies that dup2 makes on 0, 1
    // and 2 do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// With exact set, the loop starts at null and nothing is inherited. Otherwise an inherited entry
// whose name is in extra is dropped, so a given LANG=C replaces the inherited LANG instead of
// standing beside it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra,
                                           bool exact) {
  std::vector<std::string> out;
  for (char** e = exact ? nullptr : environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

// The result points into the strings of texts, which must stay alive and unchanged until exec. The
// closing null is the end mark execve needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// In the child: points `target` (0, 1 or 2) where the stream says. Only async-signal-safe calls.
bool place_stream(const Stream& s, int target, const char* path, int pipe_end) {
  int fd = -1;
  switch (s.kind) {
    case Stream::Kind::Inherit:
      return true;
    case Stream::Kind::SameAsStdout:
      // Copies whatever descriptor 1 is at this moment, so standard output has to be placed before
      // standard error.
      return ::dup2(1, target) >= 0;
    case Stream::Kind::Pipe:
      return ::dup2(pipe_end, target) >= 0;
    case Stream::Kind::Null:
      fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      break;
    case Stream::Kind::File:
      fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
      break;
    case Stream::Kind::Append:
      fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
      break;
  }
  if (fd < 0) return false;
  const bool ok = ::dup2(fd, target) >= 0;
  // If the target was closed beforehand, open can return that very number, and closing it would
  // undo the placement.
  if (fd != target) ::close(fd);
  return ok;
}

// The step of the child's set-up that failed, sent to the parent with its errno.
enum class Step : int { Streams, Folder, User, Exec };

// Far smaller than PIPE_BUF, so it is written in one piece and a single read gets it whole.
struct Report {
  Step step = Step::Exec;
  int error = 0;
};

// errno is saved before another call can change it. _exit skips the exit handlers and stdio
// buffers copied from the parent, which would otherwise run or be flushed twice.
[[noreturn]] void child_fails(int report_fd, Step step) {
  const Report r{step, errno};
  (void)!::write(report_fd, &r, sizeof r);
  ::_exit(127);
}

std::string failure_text(const ProcessOptions& o, const Report& r) {
  const std::string why = std::strerror(r.error);
  switch (r.step) {
    case Step::Streams:
      return "cannot set up the standard streams of " + o.argv[0] + ": " + why;
    case Step::Folder:
      return "cannot enter " + o.cwd.string() + " for " + o.argv[0] + ": " + why;
    case Step::User:
      // This step is reported only from inside the run_as branch of start(), so run_as holds a
      // value here.
      return "cannot run " + o.argv[0] + " as uid " + std::to_string(o.run_as->uid) + " gid " +
             std::to_string(o.run_as->gid) + ": " + why;
    case Step::Exec:
      return "cannot start " + o.argv[0] + ": " + why;
  }
  return "cannot start " + o.argv[0];
}

// A write to a pipe whose reader has gone fails with EPIPE here instead of ending the test with
// SIGPIPE: the signal is blocked for this thread during the write and a SIGPIPE it raised is
// taken back before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char* bytes, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours and stays pending.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, bytes, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // sigtimedwait may have changed errno, which the caller reads to tell a full pipe from a closed
  // one.
  errno = saved;
  return n;
}

// Clamped at zero because poll takes a negative timeout as no limit at all.
std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()));
}

// An exit code lies between 0 and 255, so -1 is free to mean death by a signal: exit 3 gives 3,
// SIGKILL gives -1.
int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// Returns once exec has worked or a step before it has failed. The parent-death signal is tied to
// the calling thread, so the child is also killed when that thread ends while the process goes on.
Result<TestProcess, std::string> TestProcess::start(const ProcessOptions& o) {
  if (o.argv.empty()) return fail(std::string("no program to start"));
  // All strings and arrays are built before the fork: another thread may hold the allocator's lock
  // at that moment, and the child could then not allocate.
  std::vector<std::string> args = o.argv;
  std::vector<std::string> env = child_environment(o.env, o.exact_env);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  const std::string in_path = o.in.path.string();
  const std::string out_path = o.out.path.string();
  const std::string err_path = o.err.path.string();
  const std::string cwd = o.cwd.string();

  Pipe in, out, err, report;
  const bool piped = (o.in.kind != Stream::Kind::Pipe || in.make()) &&
                     (o.out.kind != Stream::Kind::Pipe || out.make()) &&
                     (o.err.kind != Stream::Kind::Pipe || err.make()) && report.make();
  if (!piped) {
    // The text is made before the closes, which could change errno.
    const std::string text = std::string("pipe: ") + std::strerror(errno);
    for (Pipe* p : {&in, &out, &err, &report}) p->close_both();
    return fail(text);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string text = std::string("fork: ") + std::strerror(errno);
    for (Pipe* p : {&in, &out, &err, &report}) p->close_both();
    return fail(text);
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (o.own_group) ::setpgid(0, 0);
    if (!place_stream(o.in, 0, in_path.c_str(), in.read) ||
        !place_stream(o.out, 1, out_path.c_str(), out.write) ||
        !place_stream(o.err, 2, err_path.c_str(), err.write)) {
      child_fails(report.write, Step::Streams);
    }
    // Clearing the flags removes close-on-exec, so these descriptors reach the program under the
    // same numbers.
    for (int fd : o.keep_fds) ::fcntl(fd, F_SETFD, 0);
    // After the streams, so that relative stream paths start from the parent's folder, and before
    // the change of user, so that the folder is entered with the parent's rights.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fails(report.write, Step::Folder);
    if (o.run_as) {
      // Groups before the user: once the uid is dropped, the groups can no longer be changed.
      if (::setgroups(0, nullptr) != 0 || ::setgid(o.run_as->gid) != 0 ||
          ::setuid(o.run_as->uid) != 0) {
        child_fails(report.write, Step::User);
      }
      // A change of credentials clears the parent-death signal.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    child_fails(report.write, Step::Exec);
  }
  if (o.own_group) ::setpgid(pid, pid);  // also here, so that the group exists before we return
  ::close(report.write);
  // With the parent's write end closed, the read gives 0 bytes when exec closes the child's end,
  // or a report if a step failed first.
  Report child_report;
  ssize_t n = 0;
  do {
    n = ::read(report.read, &child_report, sizeof child_report);
  } while (n < 0 && errno == EINTR);
  ::close(report.read);

  TestProcess p;
  p.pid_ = pid;
  p.own_group_ = o.own_group;
  // These ends belong to the child. If the parent kept a write end of the output open, its reads
  // would not see the end of the stream.
  if (in.read >= 0) ::close(in.read);
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  p.in_ = in.write;
  p.out_ = out.read;
  p.err_ = err.read;
  // The child exits right after its report, so this wait is short and leaves no zombie; the
  // destructor of p closes the pipes.
  if (n > 0) {
    (void)p.wait();
    return fail(failure_text(o, child_report));
  }
  return p;
}

// Pipes replace the caller's choice for out, for err unless it is merged, and for in when input is
// given. The limit covers output and exit together: of 300 ms, 200 spent on output leave 100 for
// the exit.
Result<Finished, std::string> TestProcess::run_to_end(ProcessOptions o,
                                                      std::chrono::milliseconds limit,
                                                      std::optional<std::string> input) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const bool merged = o.err.kind == Stream::Kind::SameAsStdout;
  if (input) o.in = Stream::pipe();
  o.out = Stream::pipe();
  if (!merged) o.err = Stream::pipe();
  auto started = start(o);
  if (!started) return fail(std::move(started).error());
  TestProcess& p = *started;

  Finished done;
  std::string_view unsent = input ? std::string_view(*input) : std::string_view();
  if (p.in_ >= 0) {
    // Non-blocking, so that a child that reads slowly never holds up the reading of its output.
    ::fcntl(p.in_, F_SETFL, ::fcntl(p.in_, F_GETFL) | O_NONBLOCK);
    // With nothing to send, the child finds the end of its input at once.
    if (unsent.empty()) p.close_stdin();
  }
  const auto close_fd = [](int& fd) {
    ::close(fd);
    fd = -1;
  };
  bool timed_out = false;
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    if (p.in_ >= 0) fds[count++] = {p.in_, POLLOUT, 0};
    if (p.out_ >= 0) fds[count++] = {p.out_, POLLIN, 0};
    if (p.err_ >= 0) fds[count++] = {p.err_, POLLIN, 0};
    // Closed streams are left out of each new round. A grandchild that holds the output open keeps
    // the loop going until the deadline, even after the child has ended.
    if (count == 0) break;
    const auto left = left_until(deadline);
    if (left.count() == 0) {
      timed_out = true;
      break;
    }
    const int ready = ::poll(fds, count, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno));
    for (nfds_t i = 0; i < count; ++i) {
      // POLLHUP and POLLERR also pass this test; the read or write below then finds the end or the
      // error.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == p.in_) {
        const ssize_t sent = write_without_sigpipe(p.in_, unsent.data(), unsent.size());
        if (sent > 0) unsent.remove_prefix(static_cast<std::size_t>(sent));
        // A child that has closed its input has read all it wants.
        if (unsent.empty() || (sent < 0 && errno != EINTR && errno != EAGAIN)) p.close_stdin();
        continue;
      }
      // A reference to the member, so that closing it also takes it out of the next round.
      int& fd = fds[i].fd == p.out_ ? p.out_ : p.err_;
      std::string& sink = fds[i].fd == p.out_ ? done.out : done.err;
      char chunk[8192];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) {
        sink.append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fd);
      }
    }
  }
  std::optional<int> status;
  // A child can close its streams and run on, so its exit is awaited separately. With no time
  // left, wait_exit still checks once.
  if (!timed_out) status = p.wait_exit(left_until(deadline));
  if (!status) {
    // The destructor kills and reaps it.
    std::string text = o.argv[0] + " did not end within " + std::to_string(limit.count()) + " ms";
    text += "; its output: \"" + done.out + "\"";
    if (!merged) text += "; its errors: \"" + done.err + "\"";
    return fail(text);
  }
  done.status = *status;
  return done;
}

// The source is left with no pid and no descriptors, so its destructor has nothing to kill or
// close.
TestProcess::TestProcess(TestProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(other.status_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

TestProcess& TestProcess::operator=(TestProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten.
    release();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = other.status_;
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
  }
  return *this;
}

TestProcess::~TestProcess() { release(); }

void TestProcess::release() {
  if (pid_ > 0 && !status_) {
    // A negative pid addresses the whole group, which includes descendants that have stayed in it.
    if (own_group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    (void)wait();
  }
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  pid_ = -1;
}

void TestProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void TestProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

void TestProcess::signal(int sig) const {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// The check comes before the deadline test, so a limit of 0 still asks once, as running() needs.
// An empty result does not set status_, and a later call can try again.
std::optional<int> TestProcess::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Blocks without a limit. If waitpid fails, as when other code has reaped the child, -1 is stored
// and later calls return it at once.
int TestProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  status_ = r == pid_ ? decode(status) : -1;
  return *status_;
}

// Asking has an effect: a child that has ended is reaped here and its status is kept.
bool TestProcess::running() { return pid_ > 0 && !wait_exit(0ms).has_value(); }

int TestProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  // The child is signalled by pid as well, which reaches it even if it has moved to another group.
  if (own_group_) ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  if (std::optional<int> ended = wait_exit(grace)) return *ended;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return wait();
}

// WNOWAIT leaves the ended child as a zombie and status_ stays unset, so a later wait() still gets
// the real exit status.
bool TestProcess::wait_until_zombie(std::chrono::milliseconds limit) {
  if (status_) return true;
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    // With WNOHANG, waitid also returns 0 for a child that is still running; si_pid, zeroed
    // beforehand, tells the two apart.
    if (r == 0 && info.si_pid == pid_) return true;
    if (r < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// For callers that reap the child themselves. pid_ is kept for them, while the -1 stops this
// object from signalling or waiting for it.
void TestProcess::mark_reaped() {
  if (pid_ > 0 && !status_) status_ = -1;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::min(interval, left_until(deadline)));
  }
  // One more ask after the deadline catches a change during the last sleep; a limit of 0 asks
  // exactly once.
  return condition();
}

// The buffer carries bytes from call to call, so use one per descriptor: if "a\nb" arrives, the
// call returns "a" and leaves "b". A line already buffered is returned even with no time left.
// Timeout, end of stream and errors all give an empty result, and an unfinished line stays in the
// buffer.
std::optional<std::string> read_line(int fd, std::string& buffer,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace vorla::testsupport
