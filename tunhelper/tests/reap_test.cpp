#include "tunhelper/reap.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "service/macos/listener.hpp"
#include "test_root.hpp"
#include "testsupport/test_process.hpp"
#include "tunhelper/platform.hpp"

namespace {

// When a copy of this test binary is started as the kernel ("mihomo"; the helper gives its kernel
// a fixed environment, so the copy's name is the signal), it prints the descriptors it was given
// and ends before any test runs.
[[maybe_unused]] const bool kFdProbe = [] {
  std::error_code ec;
  if (std::filesystem::read_symlink("/proc/self/exe", ec).filename() != "mihomo") return false;
  std::string out = "fds:";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != own) out += " " + std::to_string(fd);
    }
    ::closedir(dir);
  }
  out += "\n";
  ssize_t ignored = ::write(1, out.data(), out.size());
  (void)ignored;
  ::_exit(0);
}();

}  // namespace

namespace vorla::tunhelper::reap {
namespace {

using testing::TestRoot;
using namespace std::chrono_literals;

install::Layout layout_in(const TestRoot& root) {
  auto l = install::Layout::from_roots(root / "Library/Application Support/net.vorlane.client",
                                       root / "tun.sock", root / "job.plist");
  std::filesystem::create_directories(l.helper_dir);
  std::filesystem::create_directories(l.work_dir);
  return l;
}

std::vector<std::string> kernel_argv(const install::Layout& l) {
  return {l.mihomo, "-d", l.work_dir, "-f", l.config};
}

TEST(HelperReapSpawn, NoClientDescriptorReachesTheKernel) {
  TestRoot root("reap-fds");
  auto layout = layout_in(root);
  std::filesystem::copy_file("/proc/self/exe", layout.mihomo);
  std::filesystem::permissions(layout.mihomo, std::filesystem::perms(0755));

  // A client connected to the daemon's own listener, accepted the way the daemon accepts.
  const std::string sock = root / "s.sock";
  auto listener = service::macos::bind_listener(sock);
  ASSERT_TRUE(listener.ok()) << listener.error();
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto conn = service::macos::accept_connection(listener->get());
  ASSERT_TRUE(conn.ok());

  LiveChildren children;
  auto pid = spawn_kernel(layout, children, kernel_argv(layout));
  ASSERT_TRUE(pid.ok()) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(children.pids(), std::vector<pid_t>{*pid});
  // Only standard input, output and error: not the listener, the connection or any pipe.
  EXPECT_EQ(testing::read_file(layout.log), "fds: 0 1 2\n");
}

TEST(HelperReapSpawn, RefusesOtherCommandLinesBeforeTouchingTheLog) {
  TestRoot root("reap-argv");
  auto layout = layout_in(root);
  LiveChildren children;
  auto argv = kernel_argv(layout);
  auto four = argv;
  four.pop_back();
  auto six = argv;
  six.push_back("x");
  auto other = argv;
  other[0] = "/bin/true";
  EXPECT_EQ(spawn_kernel(layout, children, four).error(), "argv");
  EXPECT_EQ(spawn_kernel(layout, children, six).error(), "argv");
  EXPECT_EQ(spawn_kernel(layout, children, other).error(), "binary");
  EXPECT_FALSE(std::filesystem::exists(layout.log));
  // The kernel file is missing: a start failure carries the system's text.
  auto missing = spawn_kernel(layout, children, argv);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("os error"), std::string::npos);
  EXPECT_TRUE(children.pids().empty());
}

pid_t start(const char* script) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(HelperReapStop, EscalatesOnlyWhenNeeded) {
  const StopTimings fast{300ms, 300ms, 10ms};
  // Ends on SIGTERM.
  pid_t polite = start("exec sleep 30");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(stop_pid(static_cast<std::uint32_t>(polite), "/unused", fast).ok());
  // Ignores SIGTERM: SIGKILL follows.
  pid_t stubborn = start("trap '' TERM; while :; do sleep 0.05; done");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stop_pid(static_cast<std::uint32_t>(stubborn), "/unused", fast).ok());
  // Already collected: success without a signal.
  pid_t done = start("exit 0");
  int status = 0;
  ::waitpid(done, &status, 0);
  EXPECT_TRUE(stop_pid(static_cast<std::uint32_t>(done), "/unused", fast).ok());
  EXPECT_EQ(stop_pid(static_cast<std::uint32_t>(::getpid()), "/unused", fast).error(),
            "refusing to signal the helper");
  EXPECT_TRUE(stop_pid(0, "/unused", fast).ok());
  EXPECT_TRUE(stop_pid(0x80000001u, "/unused", fast).ok());  // never a process group
}

TEST(HelperReapStop, ForeignPidIsSignalledOnlyWhileItRunsTheKernel) {
  // A process that is not our child (a grandchild) stands for a pid recorded before a restart.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ssize_t ignored = ::write(pipefd[1], &grandchild, sizeof grandchild);
    (void)ignored;
    ::_exit(0);
  }
  pid_t foreign = 0;
  ASSERT_EQ(::read(pipefd[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
  int status = 0;
  ::waitpid(middle, &status, 0);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
  // Until the grandchild has become sleep.
  ASSERT_TRUE(testsupport::eventually([&] { return platform::process_runs(foreign, "/bin/sleep"); },
                                      5s, 5ms));
  const StopTimings fast{500ms, 500ms, 10ms};
  // Not the kernel any more: left alone, and the record counts as gone.
  EXPECT_TRUE(stop_pid(static_cast<std::uint32_t>(foreign), "/opt/not-the-kernel", fast).ok());
  EXPECT_EQ(::kill(foreign, 0), 0);
  // Still the kernel: stopped, and found gone through the signal-0 probe.
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = stop_pid(static_cast<std::uint32_t>(foreign), "/bin/sleep", fast);
  EXPECT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);  // ended on SIGTERM, no SIGKILL wait
  EXPECT_TRUE(platform::process_gone(foreign));
}

TEST(HelperReapCollect, ExitedKernelMovesToLastPid) {
  install::HelperState state;
  pid_t child = start("exit 0");
  for (int i = 0; i < 200; ++i) {
    state.mihomo_pid = static_cast<std::uint32_t>(child);
    auto reaped = reap_self_exited(state);
    if (!reaped.pids.empty()) {
      EXPECT_EQ(reaped.pids, std::vector<pid_t>{child});
      EXPECT_TRUE(reaped.changed);
      EXPECT_FALSE(state.mihomo_pid);
      EXPECT_EQ(state.last_mihomo_pid, static_cast<std::uint32_t>(child));
      break;
    }
    EXPECT_FALSE(reaped.changed);
    std::this_thread::sleep_for(10ms);
  }
  state.mihomo_pid = 0;
  EXPECT_TRUE(reap_self_exited(state).changed);
  EXPECT_FALSE(state.mihomo_pid);
}

}  // namespace
}  // namespace vorla::tunhelper::reap
