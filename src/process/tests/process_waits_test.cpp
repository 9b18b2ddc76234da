// The process tests and the pid file against real children: a live one, a zombie, a reaped one,
// a pid that now runs something other than the kernel, and pid files with junk.
#include "desktop/process/process_waits.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <stdexcept>

#include "base/unique_fd.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vorla::testsupport::StandinTools;
using vorla::testsupport::TempDir;
using vorla::testsupport::TestProcess;
using vorla::testsupport::write_file;

// A child of this test; the test fails when it cannot be started.
TestProcess child(std::vector<std::string> argv) {
  auto started = TestProcess::start({.argv = std::move(argv)});
  // Thrown because ASSERT macros work only in functions that return void; the exception fails the
  // calling test.
  if (!started) throw std::runtime_error(started.error());
  return std::move(started).value();
}

std::uint32_t pid_of(const TestProcess& p) { return static_cast<std::uint32_t>(p.pid()); }

// A stand-in tools folder of the test's own in `dir`.
ToolPaths own_tools(const TempDir& dir) {
  auto made = StandinTools::make(dir / "tools");
  if (!made) throw std::runtime_error(made.error());
  return ToolPaths::in_folder(made->path());
}

// The file must hold one decimal number from 1 to 4294967295, with an optional plus and white
// space around it. The next number up, 4294967296, no longer fits 32 bits and must give nothing
// instead of wrapping to 0.
TEST(PidFile, Reading) {
  struct Row {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::optional<std::uint32_t> pid;
  } rows[] = {
      {"plain", "4242", 4242u},
      {"white space around", " \t4242\n", 4242u},
      {"leading plus", "+17", 17u},
      {"largest", "4294967295", 4294967295u},
      {"above 32 bits", "4294967296", std::nullopt},
      {"zero", "0", std::nullopt},
      {"letters", "12ab", std::nullopt},
      {"minus", "-5", std::nullopt},
      {"two numbers", "12 13", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"empty", "", std::nullopt},
      {"no file", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, so the row without a file cannot see the one written by an
    // earlier row.
    TempDir dir;
    fs::create_directories(dir / "kernel");
    // An empty text still creates a file, which keeps the empty file and the missing file apart as
    // two cases.
    if (row.text) write_file(dir / "kernel" / "mihomo.pid", *row.text);
    EXPECT_EQ(read_pid_file(dir.path()), row.pid);
  }
}

TEST(PidFile, RemoveIgnoresWhatIsMissing) {
  TempDir dir;
  remove_pid_files(dir.path());  // no kernel folder at all
  fs::create_directories(dir / "kernel");
  write_file(dir / "kernel" / "mihomo.pid", "1");
  write_file(dir / "kernel" / "tun.stop", "stop");
  // A neighbour that must survive: the removal goes by file name and does not clear the folder.
  write_file(dir / "kernel" / "config.yaml", "x");
  remove_pid_files(dir.path());
  EXPECT_FALSE(fs::exists(dir / "kernel" / "mihomo.pid"));
  EXPECT_FALSE(fs::exists(dir / "kernel" / "tun.stop"));
  EXPECT_TRUE(fs::exists(dir / "kernel" / "config.yaml"));
}

// A zombie still holds its pid and so counts as alive; it takes the separate question to
// process_is_zombie to tell it from a running process.
TEST(Processes, LivenessAndZombieState) {
  TempDir dir;
  const ToolPaths tools = own_tools(dir);
  TestProcess sleeper = child({"/bin/sleep", "30"});
  TestProcess zombie = child({"/bin/true"});
  // The child needs a moment to end, and until then it would count as a running process.
  ASSERT_TRUE(zombie.wait_until_zombie(10s));
  TestProcess reaped = child({"/bin/true"});
  // Noted before the reaping, after which the number no longer belongs to this child.
  const std::uint32_t reaped_pid = pid_of(reaped);
  reaped.wait();

  struct Row {
    const char* name;
    // The last row is INT_MAX + 5 = 2147483652, which would turn negative in a signed 32-bit
    // pid_t. It must be answered as not alive and not be passed on as some other process.
    std::uint32_t pid;
    bool alive;
    bool is_zombie;
  } rows[] = {
      {"running child", pid_of(sleeper), true, false},
      {"this process", static_cast<std::uint32_t>(::getpid()), true, false},
      {"zombie", pid_of(zombie), true, true},
      {"reaped child", reaped_pid, false, false},
      {"pid 0", 0, false, false},
      {"above the signed range", static_cast<std::uint32_t>(INT_MAX) + 5u, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(process_alive(row.pid), row.alive);
    EXPECT_EQ(process_is_zombie(row.pid, tools), row.is_zombie);
  }
  ToolPaths no_ps = tools;
  no_ps.ps = "/nonexistent/ps";
  // Without a working ps the state is unknown, and the answer falls back to false even for a real
  // zombie.
  EXPECT_FALSE(process_is_zombie(pid_of(zombie), no_ps));
}

// A data folder whose installed kernel is a copy of sleep, so a child can run "the kernel".
class KernelPid : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(paths_.bin_dir);
    // The copy has the same content as /bin/sleep but its own path, so the tests can show that
    // identity depends on which file runs and not on what it contains.
    fs::copy_file(fs::canonical("/bin/sleep"), paths_.binary);
  }
  void write_pid(const std::string& text) { write_file(paths_.pid_file, text); }
  void write_stop() { write_file(paths_.tun_stop, "stop"); }
  bool files_kept() const { return fs::exists(paths_.pid_file) && fs::exists(paths_.tun_stop); }
  // Not the opposite of files_kept: with just one of the two files left, both are false, so a
  // half-done removal is caught.
  bool files_gone() const { return !fs::exists(paths_.pid_file) && !fs::exists(paths_.tun_stop); }

  TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ must come before data_ and
  // data_ before paths_. The space in the name also checks that paths are handled whole.
  fs::path data_ = dir_ / "data dir";
  KernelPaths paths_ = kernel_paths(data_);
};

TEST_F(KernelPid, IdentityByExecutable) {
  TestProcess kernel = child({paths_.binary.string(), "30"});
  TestProcess other = child({"/bin/sleep", "30"});
  TestProcess gone = child({"/bin/true"});
  const std::uint32_t gone_pid = pid_of(gone);
  gone.wait();
  // Waits until the system can name the child's executable, because a child asked about too early
  // could give Unknown.
  ASSERT_TRUE(testsupport::eventually(
      [&] { return process_executable(pid_of(kernel)).has_value(); }, 10s, 10ms));

  EXPECT_EQ(kernel_pid_identity(pid_of(kernel), data_), PidIdentity::Kernel);
  // This child runs the system's sleep, so equal content at another path must not pass for the
  // kernel.
  EXPECT_EQ(kernel_pid_identity(pid_of(other), data_), PidIdentity::Other);
  // A pid with no process behind it gives Unknown, which is kept apart from Other, a live process
  // that runs something else.
  EXPECT_EQ(kernel_pid_identity(gone_pid, data_), PidIdentity::Unknown);
  EXPECT_EQ(kernel_pid_identity(0, data_), PidIdentity::Unknown);

  // The installed file replaced by a rename: the running kernel is still ours.
  const fs::path fresh = paths_.bin_dir / "fresh";
  // Copied into the same folder so that the rename stays within one file system and replaces the
  // installed file in a single step.
  fs::copy_file(fs::canonical("/bin/sleep"), fresh);
  fs::rename(fresh, paths_.binary);
  EXPECT_EQ(kernel_pid_identity(pid_of(kernel), data_), PidIdentity::Kernel);
}

// The files are kept in two cases: the pid belongs to the running kernel, or the port is taken.
// The text "junk" would be cleared on a free port like "kernel?", so the last row shows that a
// taken port outweighs the pid file's content.
TEST_F(KernelPid, ClearStalePidFiles) {
  const ToolPaths tools = own_tools(dir_);
  TestProcess kernel = child({paths_.binary.string(), "30"});
  TestProcess reused = child({"/bin/sleep", "30"});
  TestProcess zombie = child({"/bin/true"});
  ASSERT_TRUE(zombie.wait_until_zombie(10s));
  TestProcess gone = child({"/bin/true"});
  const std::uint32_t gone_pid = pid_of(gone);
  gone.wait();
  ASSERT_TRUE(testsupport::eventually(
      [&] { return process_executable(pid_of(kernel)).has_value(); }, 10s, 10ms));

  // The mixed port of this test: an ephemeral one, free unless the row takes it.
  UniqueFd port_holder(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Bound but not yet listening, the socket reserves the number while netstat shows no listener,
  // so the port still counts as free.
  ASSERT_EQ(::bind(port_holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(port_holder.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::uint16_t port = ntohs(a.sin_port);

  struct Row {
    const char* name;
    std::string pid_text;
    bool port_taken;
    bool kept;
  } rows[] = {
      {"our kernel runs", std::to_string(kernel.pid()), false, true},
      {"junk in the pid file", "kernel?", false, false},
      {"empty pid file", "", false, false},
      {"the pid is gone", std::to_string(gone_pid), false, false},
      {"the pid is a zombie", std::to_string(zombie.pid()), false, false},
      {"the pid was reused by another program", std::to_string(reused.pid()), false, false},
      {"port taken: nothing is touched", "junk", true, true},
  };
  // Listening is not undone between rows, so a row that needs the port taken must come after all
  // rows that need it free.
  bool listening = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.port_taken && !listening) {
      ASSERT_EQ(::listen(port_holder.get(), 4), 0);
      listening = true;
    }
    // Both files are written again for each row, since an earlier row may have removed them.
    write_pid(row.pid_text);
    write_stop();
    // No port state is passed here, so the call has to find it out through the tools.
    clear_stale_pid_files(data_, tools, port);
    EXPECT_EQ(files_kept(), row.kept);
    if (!row.kept) {
      EXPECT_TRUE(files_gone());
    }
  }
}

}  // namespace
}  // namespace vorla::desktop
