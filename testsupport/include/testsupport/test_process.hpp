// TestProcess: one child program that a test starts and owns. Whatever happens to the test, the
// child does not outlive it: the destructor kills and reaps it (its whole process group when it
// has its own), and the child gets the parent-death signal. Move-only; one owner, not
// thread-safe. run_to_end() is the whole life of a short child in one call; eventually() waits
// for a condition with a deadline.
//
//   auto p = TestProcess::start({.argv = {bin, "--listen", "127.0.0.1:0"},
//                                .out = Stream::pipe()});
//   std::optional<std::string> line = read_line(p->stdout_fd(), buffer, 10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vorla::testsupport {

// Where one of the child's standard streams goes.
struct Stream {
  enum class Kind { Inherit, Null, Pipe, File, Append, SameAsStdout };
  Kind kind = Kind::Inherit;
  std::filesystem::path path{};  // File (truncated) and Append, created with mode 0600

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::Null, {}}; }
  static Stream pipe() { return {Kind::Pipe, {}}; }
  static Stream file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }
  static Stream append(std::filesystem::path p) { return {Kind::Append, std::move(p)}; }
  static Stream same_as_stdout() { return {Kind::SameAsStdout, {}}; }  // standard error only
};

// The user a child runs as: set in the child before exec, with every supplementary group
// dropped (only a root test can give it; start() fails otherwise).
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ProcessOptions {
  std::vector<std::string> argv{};           // argv[0] is the program's path, run as given
  std::map<std::string, std::string> env{};  // set over the inherited environment
  bool exact_env = false;                    // true: `env` is the child's whole environment
  std::filesystem::path cwd{};               // empty: the test's own; entered before run_as
  Stream in = Stream::null();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
  std::vector<int> keep_fds{};    // handed to the child as they are
  bool own_group = false;         // its own process group, ended as a whole
  std::optional<RunAs> run_as{};  // none: the test's own user
};

// What a child that ran to its end left: its exit status (-1 for a death by a signal) and all it
// wrote.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;  // empty when standard error went to standard output
};

class TestProcess {
 public:
  // Fails with a text when the child cannot be made, cannot become options.run_as or its
  // program cannot be run.
  [[nodiscard]] static Result<TestProcess, std::string> start(const ProcessOptions& options);

  // Starts the child, writes `input` to its standard input and closes it (with no input the
  // child's standard input is options.in), collects standard output and standard error (into
  // `out` alone when options.err is same_as_stdout; options.out and the other options.err kinds
  // are replaced by pipes) and waits for it. A child still running, or still holding its output
  // open, after `limit` is killed (with its group when it has one) and reported as a failure
  // together with what it wrote. A child that stops reading its input early is no failure.
  [[nodiscard]] static Result<Finished, std::string> run_to_end(
      ProcessOptions options, std::chrono::milliseconds limit,
      std::optional<std::string> input = std::nullopt);

  TestProcess(TestProcess&& other) noexcept;
  TestProcess& operator=(TestProcess&& other) noexcept;
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;
  ~TestProcess();  // SIGKILL and reap when still running

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The parent's ends of piped streams (-1 when not piped); owned by this object.
  [[nodiscard]] int stdin_fd() const { return in_; }
  [[nodiscard]] int stdout_fd() const { return out_; }
  [[nodiscard]] int stderr_fd() const { return err_; }
  void close_stdin();
  void close_stdout();  // once the test has read what it needs (a later write gets EPIPE)

  void signal(int sig) const;
  // The exit status once the child has ended within the limit (-1 for a death by a signal);
  // none while it still runs.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // The exit status, waiting as long as it takes.
  int wait();
  [[nodiscard]] bool running();
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; the exit status as wait_exit's.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  // Whether the child ended within the limit, left unreaped (a zombie) for code under test to
  // find or reap; this object still reaps it later unless mark_reaped() hands it over.
  [[nodiscard]] bool wait_until_zombie(std::chrono::milliseconds limit);
  // Hands the child to code that reaps it itself (a waitpid of ours would take its status away
  // from that code): this object then never signals, waits for or kills it, and wait() and
  // wait_exit() answer -1.
  void mark_reaped();

 private:
  TestProcess() = default;
  void release();

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;  // set once reaped
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Asks `condition` until it holds, every `interval`, for at most `limit`; whether it held. It is
// asked once more at the deadline, so a condition that holds by then is never missed.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit,
                              std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// Reads from `fd` into `buffer` until it holds a line; the line (without its line feed, and
// taken out of the buffer), or none when the stream ended or the time ran out first.
[[nodiscard]] std::optional<std::string> read_line(int fd, std::string& buffer,
                                                   std::chrono::milliseconds timeout);

}  // namespace vorla::testsupport
