// Starting and running programs over the real system: how each run ends, the streams as asked,
// the output cap, and what the new program is given -- re-running this test binary as a probe,
// with a descriptor left without close-on-exec, a blocked signal and an ignored SIGPIPE here.
#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/net.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace {

constexpr const char* kProbeVariable = "VORLA_BASE_CHILD_PROBE";

// When this binary is started as the probe, it prints what it was given and ends before any test
// runs: its open descriptors, its blocked and ignored signals, its working folder, environment
// and arguments.
[[maybe_unused]] const bool kProbe = [] {
  const char* probe = std::getenv(kProbeVariable);
  if (probe == nullptr || std::strcmp(probe, "1") != 0) return false;
  std::string fds, blocked, ignored;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
  }
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction now {};
    if (sigismember(&mask, s) == 1) blocked += (blocked.empty() ? "" : ",") + std::to_string(s);
    if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
      ignored += (ignored.empty() ? "" : ",") + std::to_string(s);
    }
  }
  std::string env;
  for (char** e = environ; *e != nullptr; ++e) env += (env.empty() ? "" : "|") + std::string(*e);
  char cwd[4096] = {0};
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  const std::string line = "fds=" + fds + " blocked=" + blocked + " ignored=" + ignored +
                           " cwd=" + cwd + " env=" + env + "\n";
  ssize_t ignored_n = ::write(1, line.data(), line.size());
  (void)ignored_n;
  ::_exit(0);
}();

}  // namespace

namespace vorla {
namespace {

namespace fs = std::filesystem;

fs::path self() { return fs::read_symlink("/proc/self/exe"); }

const std::vector<std::string> kProbeEnv = {std::string(kProbeVariable) + "=1", "B=two words"};

TEST(RunProgram, HowARunEnds) {
  const fs::path sh = "/bin/sh";
  const fs::path not_executable =
      fs::temp_directory_path() / ("vorla-base-noexec-" + std::to_string(::getpid()));
  { UniqueFd made(::open(not_executable.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
  struct Row {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
    ChildEnd end;
    int code;
    std::string out;
    std::string err;
  } rows[] = {
      {"exit 0, both streams",
       sh,
       {"-c", "printf out; printf err >&2"},
       ChildEnd::Exited,
       0,
       "out",
       "err"},
      {"exit 3", sh, {"-c", "exit 3"}, ChildEnd::Exited, 3, "", ""},
      {"a signal",
       sh,
       {"-c", "printf before; kill -TERM $$"},
       ChildEnd::Signaled,
       SIGTERM,
       "before",
       ""},
      {"an argument with a space stays one",
       sh,
       {"-c", "printf '%s|%s' \"$0\" \"$1\"", "a b"},
       ChildEnd::Exited,
       0,
       "a b|",
       ""},
      {"no PATH lookup", "sh", {"-c", "true"}, ChildEnd::NotStarted, ENOENT, "", ""},
      {"missing", "/nonexistent/vorla-tool", {}, ChildEnd::NotStarted, ENOENT, "", ""},
      {"not executable", not_executable, {}, ChildEnd::NotStarted, EACCES, "", ""},
      {"NUL in an argument", sh, {std::string("-c\0x", 4)}, ChildEnd::NotStarted, EINVAL, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChildRun run = run_program(row.program, row.args);
    EXPECT_EQ(run.end, row.end);
    EXPECT_EQ(run.code, row.code);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(run.ran(), row.end == ChildEnd::Exited || row.end == ChildEnd::Signaled);
    EXPECT_EQ(run.succeeded(), row.end == ChildEnd::Exited && row.code == 0);
    if (run.ran()) {
      EXPECT_EQ(run.exit_status(), row.end == ChildEnd::Exited ? row.code : -1);
    }
  }
  fs::remove(not_executable);
}

TEST(RunProgram, StreamsAsAsked) {
  const std::vector<std::string> both = {"-c", "cat; printf out; printf err >&2"};
  // Discarded streams are the null device; standard input is the null device unless given.
  ChildRun run =
      run_program("/bin/sh", both, {.out = ChildStream::Discard, .err = ChildStream::Capture});
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "err");

  auto input = net::open_pipe();
  ASSERT_TRUE(input);
  ASSERT_EQ(::write(input->write_end.get(), "in|", 3), 3);
  input->write_end.reset();
  run = run_program("/bin/sh", both, {.in = input->read_end.get()});
  EXPECT_EQ(run.out, "in|out");

  // Inherited: the program writes to this process's own standard output (here a pipe).
  auto ours = net::open_pipe();
  ASSERT_TRUE(ours);
  UniqueFd saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  ASSERT_EQ(::dup2(ours->write_end.get(), STDOUT_FILENO), STDOUT_FILENO);
  run = run_program("/bin/sh", both, {.out = ChildStream::Inherit, .err = ChildStream::Discard});
  ::dup2(saved.get(), STDOUT_FILENO);
  ours->write_end.reset();
  char buf[16] = {0};
  EXPECT_EQ(::read(ours->read_end.get(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "out");
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

TEST(RunProgram, OutputAboveTheCapIsDroppedWithoutHoldingTheProgram) {
  // Far more than a pipe buffer on both streams: the program ends only if both are read on.
  const ChildRun run = run_program(
      "/bin/sh", {"-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; printf end"},
      {.output_cap = 1000});
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.out, std::string(1000, '\0'));
  EXPECT_EQ(run.err, std::string(1000, '\0'));
}

TEST(RunProgram, TheProgramGetsOnlyItsStreamsAnEmptyMaskAndDefaultSignals) {
  UniqueFd leaked(::open("/dev/null", O_RDONLY));  // no close-on-exec, as a careless library's
  ASSERT_TRUE(leaked);
  sigset_t usr1, before_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before_mask), 0);
  struct sigaction ignore {};
  struct sigaction before_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before_pipe), 0);

  const ChildRun run = run_program(self(), {}, {.env = kProbeEnv});
  SpawnIo io;
  io.cwd = "/";
  io.env = kProbeEnv;
  auto out = net::open_pipe();
  ASSERT_TRUE(out);
  io.out = out->write_end.get();
  const auto pid = spawn_program(self(), {}, io);
  out->write_end.reset();

  ::sigaction(SIGPIPE, &before_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);

  EXPECT_TRUE(run.succeeded()) << run.err;
  const std::string given = " blocked= ignored= cwd=";
  EXPECT_EQ(run.out, "fds=0,1,2" + given + fs::current_path().string() +
                         " env=VORLA_BASE_CHILD_PROBE=1|B=two words\n");
  ASSERT_TRUE(pid) << std::strerror(pid.error());
  std::string spawned;
  char buf[4096];
  for (ssize_t n; (n = ::read(out->read_end.get(), buf, sizeof buf)) > 0;) {
    spawned.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(spawned, "fds=0,1,2" + given + "/ env=VORLA_BASE_CHILD_PROBE=1|B=two words\n");
}

TEST(RunProgram, TheEnvironmentIsOursUnlessGiven) {
  ASSERT_EQ(::setenv("VORLA_BASE_TEST_MARK", "here", 1), 0);
  EXPECT_EQ(run_program("/bin/sh", {"-c", "printf %s \"$VORLA_BASE_TEST_MARK\""}).out, "here");
  EXPECT_EQ(run_program("/bin/sh", {"-c", "printf %s \"$VORLA_BASE_TEST_MARK\""},
                        {.env = std::vector<std::string>{"OTHER=1"}})
                .out,
            "");
  ::unsetenv("VORLA_BASE_TEST_MARK");
}

TEST(RunProgram, AFailedWaitIsNeitherAnExitNorASignal) {
  // With SIGCHLD ignored the system reaps the child itself, and the wait fails with ECHILD.
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  const ChildRun run = run_program("/bin/sh", {"-c", "printf out"});
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_EQ(run.end, ChildEnd::WaitFailed);
  EXPECT_EQ(run.code, ECHILD);
  EXPECT_FALSE(run.ran());
  EXPECT_FALSE(run.succeeded());
}

}  // namespace
}  // namespace vorla
