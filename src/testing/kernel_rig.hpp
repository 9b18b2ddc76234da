// KernelRig: one simulated Mac and one data folder for a kernel test. A stand-in tools folder
// of its own that the program's tool paths point at (VORLANE_TOOLS_DIR), the data
// folder (its name holds a space), the stand-in kernel installed as the kernel folder's
// "bin/mihomo" (so that pid checks recognise it), a KernelSite on this root with an ephemeral
// mixed port and a helper socket nobody serves unless the test starts a fake helper there, and a
// configuration writer for the stand-in's test behaviours, all in a network namespace of the
// test's own. Every kernel the test launches is killed and reaped at the end. Tests drive it from
// one thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"
#include "desktop/kernel/kernel_site.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/process/kernel_paths.hpp"
#include "desktop/process/process_waits.hpp"
#include "kernel_shell.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/own_network.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop::testing {

namespace ms = vorla::macos_standin;

// A loopback port that was free a moment ago (bound to port 0 and closed).
inline std::uint16_t free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

// A listener on a loopback port that the test holds (a foreign program on the mixed port).
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 ::listen(fd_.get(), 8) == 0;
  }
  [[nodiscard]] bool listening() const { return listening_; }

 private:
  UniqueFd fd_;
  bool listening_ = false;
};

class KernelRig : public ::testing::Test {
 public:
  void SetUp() override {
    // The rig's ports were free a moment ago; in a network namespace of its own no other test
    // can take one in between (and answer the rig's secret). Only as root: the user namespace
    // that a user would need makes the test root in it, and root-only cases would then run.
    if (::geteuid() == 0) {
      const std::string why = testsupport::enter_own_network();
      ASSERT_EQ(why, "") << "no network namespace of the rig's own";
    }
    auto made = testsupport::StandinTools::make(tools_dir());
    ASSERT_TRUE(made) << made.error();
    ::setenv("VORLANE_TOOLS_DIR", tools_dir().c_str(), 1);
    replace_tool_paths(ToolPaths::in_folder(tools_dir()));
    const KernelPaths paths = kernel_paths(data());
    std::filesystem::create_directories(paths.bin_dir);
    std::filesystem::copy_file(std::string(VORLA_BIN_DIR) + "/vorla-kernel-standin", paths.binary);
    site_.tools = ToolPaths::in_folder(tools_dir());
    site_.helper_socket = root_ / "helper.sock";
    site_.helper_kernel = root_ / "helper/mihomo";
    site_.helper_log = root_ / "helper/mihomo.log";
    site_.install = InstallSite{{}, site_.tools.osascript};
    site_.mixed_port = free_loopback_port();
    controller_port_ = free_loopback_port();
    ASSERT_NE(site_.mixed_port, 0);
    ASSERT_NE(controller_port_, 0);
  }
  void TearDown() override {
    for (pid_t pid : kernels_) {
      // Only while the number still runs a kernel: a reaped one may have been reused.
      const auto id = static_cast<std::uint32_t>(pid);
      const bool ours = kernel_pid_identity(id, data(), site_.helper_kernel) == PidIdentity::Kernel;
      if (ours) ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, ours ? 0 : WNOHANG);  // a grandchild answers ECHILD at once
    }
    ::unsetenv("VORLANE_TOOLS_DIR");
    replace_tool_paths(std::nullopt);
  }

  std::filesystem::path tools_dir() const { return root_ / "tools"; }
  std::filesystem::path data() const { return root_ / "data dir"; }
  KernelPaths paths() const { return kernel_paths(data()); }
  const KernelSite& site() const { return site_; }
  KernelSite& site() { return site_; }
  std::uint16_t mixed_port() const { return site_.mixed_port; }
  std::string controller() const { return "127.0.0.1:" + std::to_string(controller_port_); }
  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
  ms::StateFile mac() const { return ms::StateFile(tools_dir()); }

  // The stand-in's configuration in the kernel folder: the rig's ports and secret, sniffing on,
  // `extra` YAML at the top level (a "tun:" block ...), and the "x-standin:" block with the rig's
  // tools folder (for the simulated TUN routes) and the `behaviour` lines ("  sniffing-off: true").
  std::filesystem::path write_config(const std::string& extra = "",
                                     const std::string& behaviour = "", bool mixed = true) const {
    std::string yaml = "mode: rule\n";
    if (mixed) yaml += "mixed-port: " + std::to_string(mixed_port()) + "\n";
    yaml += "external-controller: " + controller() + "\nsecret: " + kSecret +
            "\nsniffer:\n  enable: true\n" + extra + "x-standin:\n  tools-dir: \"" +
            tools_dir().string() + "\"\n" + behaviour;
    testsupport::write_file(paths().config, yaml);
    return paths().config;
  }
  static std::string tun_block() {
    return "tun:\n  enable: true\n  device: utun198\n  stack: mixed\n  auto-route: true\n";
  }

  // Remembers a launched kernel so that it never outlives the test.
  void track(const KernelLaunch& launch) {
    if (const auto* child = std::get_if<OwnChild>(&launch))
      kernels_.push_back(static_cast<pid_t>(child->pid));
  }
  void track(pid_t pid) { kernels_.push_back(pid); }

  // A kernel left by an earlier run: `binary` started as a grandchild (a shell of this test is
  // its parent and reaps it), its output in the kernel log and its pid in "mihomo.pid", once its
  // mixed port listens. 0 when it did not come up.
  pid_t start_leftover(const std::filesystem::path& binary) {
    std::filesystem::remove(paths().pid_file);
    auto shell = start_kernel_in_shell(binary, paths().dir, paths().config, paths().log,
                                       paths().pid_file);
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return 0;
    }
    shells_.push_back(std::move(shell).value());
    pid_t pid = 0;
    const bool up = testsupport::eventually(
        [&] {
          const auto recorded = read_pid_file(data());
          if (!recorded) return false;
          pid = static_cast<pid_t>(*recorded);
          return port_in_use(mixed_port(), site_.tools);
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (pid > 0) track(pid);
    return up ? pid : 0;
  }

  // Records a running kernel as a successful start does.
  void record(Guarded<KernelState>& state, KernelLaunch launch, const std::string& mode,
              const std::string& controller_address) const {
    auto running = std::make_shared<RunningKernel>();
    running->controller = controller_address;
    running->secret = kSecret;
    running->mode = parse_connection_mode(mode).value();
    running->pid = launch_pid(launch);
    running->launch = std::move(launch);
    state.update([&](KernelState& k) { k.running_kernel = running; });
  }

  // The simulated Mac's routes on the TUN device.
  std::size_t tun_routes() const {
    auto s = mac().read();
    if (!s) return 0;
    std::size_t n = 0;
    for (const auto& r : s->routes) n += r.netif == "utun198" ? 1 : 0;
    return n;
  }

 private:
  testsupport::TempDir root_;
  KernelSite site_;
  std::uint16_t controller_port_ = 0;
  std::vector<pid_t> kernels_;
  std::vector<testsupport::TestProcess> shells_;
};

}  // namespace vorla::desktop::testing
