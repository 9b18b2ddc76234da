// The shell's calls into the take-down with the program's own defaults (mixed port 7899, the
// helper's fixed socket unless the test door names another): on a data folder where no kernel
// ever ran, and through the command harness, where a kernel left by an earlier run is stopped at
// start-up, and the command disconnect_kernel, sign-out and the exit hook each take one down.
// Each test runs in a network namespace of its own, so port 7899 is its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>

#include "desktop/app/hooks.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "desktop/shell/connection_log.hpp"
#include "desktop/tun/helper_client.hpp"
#include "invoke_process.hpp"
#include "kernel_shell.hpp"
#include "own_network.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
namespace ms = vorla::macos_standin;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::TestProcess;
using testsupport::write_file;

const std::string kTunWording = "已断开。TUN 已关闭，系统代理已按记录恢复。";

TEST(KernelHooks, NothingToStop) {
  if (const std::string why = testing::enter_own_network(); !why.empty()) {
    GTEST_SKIP() << "needs a network namespace of its own: " << why;
  }
  TempDir tmp;
  TempDir tools_dir;
  auto tools = testsupport::StandinTools::make(tools_dir.path());
  ASSERT_TRUE(tools) << tools.error();
  replace_tool_paths(ToolPaths::in_folder(tools->path()));
  stop_helper_kernel(tmp.path());
  Guarded<KernelState> kernel_state;
  const KernelStatus status = disconnect_cleanup(kernel_state, tmp.path());
  EXPECT_EQ(status.message, kTunWording);
  EXPECT_EQ(kernel_state.get().running_kernel, nullptr);
  EXPECT_EQ(kernel_state.get().start_generation, 1u);
  EXPECT_FALSE(kernel_state.get().starting);
  // Only the connection log was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_EQ(load_connection_log_file(tmp.path()).back().message, kTunWording);
  replace_tool_paths(std::nullopt);
}

class Harness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testing::enter_own_network(); !why.empty()) {
      GTEST_SKIP() << "needs a network namespace of its own: " << why;
    }
    auto tools = testsupport::StandinTools::make(dir_ / "tools");
    ASSERT_TRUE(tools) << tools.error();
    ASSERT_FALSE(port_in_use(kMixedPort, ToolPaths::in_folder(tools->path())));
    ::setenv("VORLANE_TOOLS_DIR", (dir_ / "tools").c_str(), 1);
    replace_tool_paths(ToolPaths::in_folder((dir_ / "tools")));
    ::setenv("VORLANE_TUN_HELPER_SOCKET", (dir_ / "no-helper.sock").c_str(), 1);
    replace_helper_socket_path((dir_ / "no-helper.sock"));
    fs::create_directories(paths_.bin_dir);
    fs::copy_file(std::string(VORLA_BIN_DIR) + "/vorla-kernel-standin", paths_.binary);
    write_file(paths_.config, "mixed-port: 7899\n");
  }
  void TearDown() override {
    // A kernel that a failed road left: every process still running from this test's folder.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().starts_with(dir_.path().string() + "/")) {
        ::kill(std::atoi(entry.path().filename().c_str()), SIGKILL);
      }
    }
    ::unsetenv("VORLANE_TOOLS_DIR");
    replace_tool_paths(std::nullopt);
    ::unsetenv("VORLANE_TUN_HELPER_SOCKET");
    replace_helper_socket_path(std::nullopt);
  }

  // A kernel of an earlier run on port 7899, named by "mihomo.pid"; its shell reaps it.
  std::uint32_t leftover() {
    auto shell = testing::start_kernel_in_shell(paths_.binary, paths_.dir, paths_.config,
                                                paths_.log, paths_.pid_file);
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return 0;
    }
    shells_.push_back(std::move(shell).value());
    std::uint32_t pid = 0;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          pid = read_pid_file(data_).value_or(0);
          return pid != 0 && port_in_use(kMixedPort);
        },
        10s, 10ms));
    return pid;
  }
  bool gone(std::uint32_t pid) {
    return testsupport::eventually([&] { return !process_alive(pid) && !port_in_use(kMixedPort); },
                                   10s, 10ms);
  }

  TempDir dir_;
  fs::path data_ = dir_ / "data";
  KernelPaths paths_ = kernel_paths(data_);
  std::vector<TestProcess> shells_;
};

TEST_F(Harness, EveryRoadTakesTheKernelDown) {
  const std::uint32_t at_start = leftover();
  testing::InvokeProcess program(data_, dir_ / "stderr", dir_ / "tools");
  // The setup hook stops it before any command exists; its pid file stays for the next check.
  EXPECT_TRUE(gone(at_start));
  const nlohmann::json status = program.value("disconnect_kernel");
  ASSERT_TRUE(status.is_object()) << status.dump();
  KernelStatus expected = kernel_off_status();
  expected.message = kTunWording;
  EXPECT_EQ(status, nlohmann::json::parse(serialize_kernel_status(expected)));
  EXPECT_FALSE(fs::exists(paths_.pid_file));

  const std::uint32_t before_sign_out = leftover();
  EXPECT_TRUE(program.value("logout").is_object());
  EXPECT_TRUE(gone(before_sign_out));

  const std::uint32_t before_exit = leftover();
  EXPECT_EQ(program.finish(), 0);
  EXPECT_TRUE(gone(before_exit));
  EXPECT_FALSE(fs::exists(paths_.pid_file));

  std::vector<std::string> lines;
  for (const auto& e : load_connection_log_file(data_)) lines.push_back(e.level + " " + e.message);
  EXPECT_EQ(lines, std::vector<std::string>(3, "ok " + kTunWording));
}

}  // namespace
}  // namespace vorla::desktop
