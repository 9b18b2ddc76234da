#include "testsupport/test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace vorla::testsupport {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  bool make() {
    int fds[2];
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

std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!extra.count(name)) out.push_back(entry);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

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
  if (fd != target) ::close(fd);
  return ok;
}

[[noreturn]] void child_fails(int report_fd) {
  const int err = errno;
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

int decode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Result<TestProcess, std::string> TestProcess::start(const ProcessOptions& o) {
  if (o.argv.empty()) return fail(std::string("no program to start"));
  std::vector<std::string> args = o.argv;
  std::vector<std::string> env = child_environment(o.env);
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
    if (::getppid() != parent) ::_exit(127);
    if (o.own_group) ::setpgid(0, 0);
    if (!place_stream(o.in, 0, in_path.c_str(), in.read) ||
        !place_stream(o.out, 1, out_path.c_str(), out.write) ||
        !place_stream(o.err, 2, err_path.c_str(), err.write)) {
      child_fails(report.write);
    }
    for (int fd : o.keep_fds) ::fcntl(fd, F_SETFD, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fails(report.write);
    ::execve(argv[0], argv.data(), envp.data());
    child_fails(report.write);
  }
  if (o.own_group) ::setpgid(pid, pid);  // also here, so that the group exists before we return
  ::close(report.write);
  int child_errno = 0;
  ssize_t n = 0;
  do {
    n = ::read(report.read, &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report.read);

  TestProcess p;
  p.pid_ = pid;
  p.own_group_ = o.own_group;
  if (in.read >= 0) ::close(in.read);
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  p.in_ = in.write;
  p.out_ = out.read;
  p.err_ = err.read;
  if (n > 0) {
    (void)p.wait();
    return fail("cannot start " + o.argv[0] + ": " + std::strerror(child_errno));
  }
  return p;
}

TestProcess::TestProcess(TestProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(other.status_),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

TestProcess& TestProcess::operator=(TestProcess&& other) noexcept {
  if (this != &other) {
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

bool TestProcess::running() { return pid_ > 0 && !wait_exit(0ms).has_value(); }

int TestProcess::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  if (own_group_) ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  if (std::optional<int> ended = wait_exit(grace)) return *ended;
  if (own_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  return wait();
}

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
