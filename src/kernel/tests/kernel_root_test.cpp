// The kernel's roads that need root and a second user: the desktop side is vorla-kernel-probe,
// copied into a bundle as its desktop executable and run as uid 65534; the helper is the real
// one, installed behind the stand-in administrator prompt (a root-owned set-user-ID osascript)
// into a test root outside temporary folders; the kernel is the stand-in.
//   - TUN mode: "Hello", the install, "StartTun", readiness from the helper's log, "StopTun"; a
//     second start that fails on its TUN device and a third that is ready again, each reading
//     only its own lines of the helper's log.
//   - A root-owned kernel left by an earlier run, which only the administrator prompt can stop,
//     and the elevation note shown once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "carried/carried_data.hpp"
#include "desktop/kernel/kernel_launch.hpp"
#include "desktop/kernel/leftover_kernels.hpp"
#include "desktop/process/process_waits.hpp"
#include "kernel_rig.hpp"
#include "kernel_shell.hpp"
#include "mac_root.hpp"
#include "reachable_root.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/own_network.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
namespace ms = macos_standin;
using namespace std::chrono_literals;
using testing::free_loopback_port;
using testsupport::read_file;
using testsupport::write_file;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

using Ran = testsupport::Finished;

// Runs argv as uid/gid 65534 with exactly `env`, from "/", and waits; a run that cannot start or
// hangs reads as status -1 with the reason as its errors.
Ran run_as_user(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
  auto ran = testsupport::TestProcess::run_to_end({.argv = argv,
                                                   .env = std::move(env),
                                                   .exact_env = true,
                                                   .cwd = "/",
                                                   .run_as = testsupport::RunAs{kUser, kGroup}},
                                                  120s);
  if (!ran) return {-1, "", ran.error()};
  return std::move(ran).value();
}

// The probe's JSON lines.
std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

// The program a pid runs, "" once it has ended.
std::string exe_of(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.string();
}

// One test root: the built bundle with the probe as its desktop executable, a tools folder with
// a set-user-ID osascript, the helper's folders, and the console user's home and data folder.
class RootRig {
 public:
  explicit RootRig(const std::string& name) {
    if (::geteuid() != 0) {
      why_ = "these tests need root";
      return;
    }
    place_.emplace(VORLA_KERNEL_TEST_ROOT, VORLA_KERNEL_TEST_ROOT_FALLBACK, name);
    if (!place_->path()) {
      why_ = "no folder that uid 65534 can reach outside temporary folders";
      return;
    }
    // The helper that the install script starts is handed to this process when the script ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    mac_.emplace(*place_->path());
    if (std::string failed =
            mac_->lay_out(VORLA_BUNDLE_APP, std::string(VORLA_BIN_DIR) + "/vorla-kernel-probe");
        !failed.empty()) {
      ADD_FAILURE() << failed;
      why_ = std::move(failed);
      return;
    }
    fs::create_directories(mac_->data / "kernel/bin");
    fs::copy_file(std::string(VORLA_BIN_DIR) + "/vorla-kernel-standin",
                  kernel_paths(mac_->data).binary);
    mac_->own_home();
    mac_->open_folders();
    if (!mac_->allows_setuid()) {
      why_ = mac_->tools.string() + " does not allow set-user-ID programs";
      return;
    }
    // Ports free a moment ago stay the rig's in a network namespace of its own.
    if (std::string why = testsupport::enter_own_network(); !why.empty()) {
      ADD_FAILURE() << "no network namespace of the rig's own: " << why;
      why_ = std::move(why);
      return;
    }
    mixed_port_ = free_loopback_port();
    controller_port_ = free_loopback_port();
  }

  ~RootRig() {
    if (!mac_) return;
    for (pid_t pid : kernels_) {
      if (exe_of(pid).starts_with(mac_->root.string())) ::kill(pid, SIGKILL);
    }
    if (auto pid = daemon()) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  [[nodiscard]] const std::string& unusable() const { return why_; }

  // The probe as the console user, with the program's test doors for tools and socket.
  Ran probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{exe().string(), mac_->data.string(), mac_->sys.string(),
                                  std::to_string(mixed_port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_as_user(argv, {{"PATH", "/usr/bin:/bin"},
                              {"LANG", "C.UTF-8"},
                              {"HOME", mac_->home.string()},
                              {"VORLANE_TOOLS_DIR", mac_->tools.string()},
                              {"VORLANE_TUN_HELPER_SOCKET", mac_->socket.string()}});
  }

  // The user's TUN configuration with the geo files beside it, owned by the user.
  void write_tun_config(const std::string& behaviour = "") const {
    const fs::path kernel = mac_->data / "kernel";
    write_file(kernel / "config.yaml",
               "mode: rule\nmixed-port: " + std::to_string(mixed_port_) +
                   "\nexternal-controller: " + controller() + "\nsecret: " + secret() +
                   "\nsniffer:\n  enable: true\ntun:\n  enable: true\n  device: utun198\n"
                   "  stack: mixed\n  auto-route: true\nx-standin:\n  tools-dir: \"" +
                   mac_->tools.string() + "\"\n" + behaviour);
    for (const auto& f : carried::kGeoFiles) {
      const fs::path to = kernel / std::string(f.name);
      if (!fs::exists(to)) fs::copy_file(std::string(f.path), to);
    }
    mac_->own_home();
  }

  // A root-owned kernel left by an earlier run: the stand-in started as root from the helper's
  // kernel path (a shell of this test is its parent and reaps it), named by the user's pid file.
  pid_t start_root_leftover() {
    const fs::path kernel = mac_->sys / "tunhelper/mihomo";
    const fs::path work = mac_->sys / "tun-work";
    fs::create_directories(kernel.parent_path());
    fs::create_directories(work);
    fs::copy_file(std::string(VORLA_BIN_DIR) + "/vorla-kernel-standin", kernel,
                  fs::copy_options::overwrite_existing);
    write_file(work / "config.yaml", "mixed-port: " + std::to_string(mixed_port_) +
                                         "\nexternal-controller: " + controller() +
                                         "\nsecret: " + secret() + "\n");
    const fs::path pid_file = kernel_paths(mac_->data).pid_file;
    auto shell = testing::start_kernel_in_shell(kernel, work, work / "config.yaml",
                                                work / "mihomo.log", pid_file);
    if (!shell) {
      ADD_FAILURE() << shell.error();
      return 0;
    }
    shells_.push_back(std::move(shell).value());
    pid_t pid = 0;
    const bool up = testsupport::eventually(
        [&] {
          std::istringstream in(read_file(pid_file));
          return (in >> pid) && pid > 0 && port_in_use(mixed_port_, ToolPaths::in_folder(mac_->tools));
        },
        10s, 10ms);
    if (pid > 0) kernels_.push_back(pid);
    (void)!::chown(pid_file.c_str(), kUser, kGroup);
    return up ? pid : 0;
  }

  ms::StateFile state() const { return ms::StateFile(mac_->tools); }
  std::vector<ms::PromptShown> prompts() const {
    auto s = state().read();
    return s ? s->prompts_shown : std::vector<ms::PromptShown>{};
  }
  std::size_t tun_routes() const {
    auto s = state().read();
    std::size_t n = 0;
    if (s) {
      for (const auto& r : s->routes) n += r.netif == "utun198" ? 1 : 0;
    }
    return n;
  }
  std::optional<pid_t> daemon() const {
    std::istringstream in(read_file(mac_->pidfile));
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    if (!exe_of(pid).starts_with((mac_->sys / "tunhelper/vorlane-tun-helper").string())) {
      return std::nullopt;
    }
    return pid;
  }
  void note_kernel(pid_t pid) { kernels_.push_back(pid); }
  bool port_free() const { return !port_in_use(mixed_port_, ToolPaths::in_folder(mac_->tools)); }
  fs::path exe() const { return mac_->exe; }
  fs::path script(const std::string& name) const {
    return mac_->app / "Contents/Resources/macos" / name;
  }
  fs::path helper_log() const { return mac_->sys / "tun-work/mihomo.log"; }
  fs::path helper_kernel() const { return mac_->sys / "tunhelper/mihomo"; }
  fs::path pid_file() const { return kernel_paths(mac_->data).pid_file; }
  std::string controller() const { return "127.0.0.1:" + std::to_string(controller_port_); }
  static std::string secret() { return "fedcba9876543210fedcba9876543210"; }

 private:
  std::string why_;
  std::optional<testing::ReachableRoot> place_;  // removed after the destructor's clean-up
  std::optional<testing::MacRoot> mac_;
  std::uint16_t mixed_port_ = 0;
  std::uint16_t controller_port_ = 0;
  std::vector<pid_t> kernels_;
  std::vector<testsupport::TestProcess> shells_;
};

#define SKIP_UNLESS_USABLE(rig)                                      \
  do {                                                               \
    if (!(rig).unusable().empty()) GTEST_SKIP() << (rig).unusable(); \
  } while (false)

const std::string kTunWording = "已断开。TUN 已关闭，系统代理已按记录恢复。";

TEST(KernelAsUser, TunStartAndStopThroughTheHelper) {
  RootRig rig("tun");
  SKIP_UNLESS_USABLE(rig);
  const auto road = [&](const std::string& behaviour) {
    rig.write_tun_config(behaviour);
    const Ran ran = rig.probe({"tun", rig.controller(), RootRig::secret()});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    auto lines = lines_of(ran.out);
    if (!lines.empty() && lines.front().contains("pid")) {
      rig.note_kernel(lines.front()["pid"].get<pid_t>());
    }
    return lines;
  };

  // Not installed: the one-time prompt, then "StartTun", readiness, the disconnect's "StopTun".
  auto first = road("");
  ASSERT_EQ(first.size(), 3u) << nlohmann::json(first).dump();
  const auto pid = first[0].value("pid", 0);
  ASSERT_GT(pid, 0) << first[0].dump();
  EXPECT_EQ(first[1]["outcome"], "Ready") << first[1].dump();
  EXPECT_EQ(first[2]["status"]["phase"], "off") << first[2].dump();
  EXPECT_EQ(first[2]["status"]["message"], kTunWording);
  EXPECT_EQ(
      rig.prompts(),
      (std::vector<ms::PromptShown>{{std::string(kHelperInstallPrompt),
                                     "/bin/sh '" + rig.script("tun-install.sh").string() + "'"}}));
  EXPECT_TRUE(testsupport::eventually([&] { return exe_of(pid) != rig.helper_kernel().string(); },
                                      10s, 10ms));
  EXPECT_TRUE(rig.port_free());
  EXPECT_EQ(rig.tun_routes(), 0u);
  EXPECT_FALSE(fs::exists(rig.pid_file()));
  const std::string log_after_first = read_file(rig.helper_log());
  EXPECT_NE(log_after_first.find("[TUN] Tun adapter listening at:"), std::string::npos);

  // Installed now: no prompt. A start whose TUN device fails reads its own failure, and is
  // stopped through the helper.
  auto failing = road("  tun-fail: true\n");
  ASSERT_EQ(failing.size(), 3u) << nlohmann::json(failing).dump();
  EXPECT_EQ(failing[1]["outcome"], "Failed");
  EXPECT_EQ(failing[1]["message"],
            "TUN 没有起来。需要管理员权限。operation not permitted内核已停止，网络未改动。");
  EXPECT_EQ(failing[2]["ok"], true) << failing[2].dump();
  EXPECT_TRUE(rig.port_free());

  // The log now ends with that failure: the next start reads only its own lines and is ready.
  auto third = road("");
  ASSERT_EQ(third.size(), 3u) << nlohmann::json(third).dump();
  EXPECT_EQ(third[1]["outcome"], "Ready") << third[1].dump();
  EXPECT_EQ(third[2]["status"]["message"], kTunWording);
  EXPECT_EQ(rig.prompts().size(), 1u);
  EXPECT_TRUE(rig.port_free());
  EXPECT_EQ(rig.tun_routes(), 0u);
}

TEST(KernelAsUser, RootOwnedLeftoverNeedsTheAdministratorOnce) {
  RootRig rig("root-leftover");
  SKIP_UNLESS_USABLE(rig);
  const pid_t kernel = rig.start_root_leftover();
  ASSERT_GT(kernel, 0);
  // No helper: the user's SIGTERM cannot reach root's kernel; the administrator's does, and its
  // "kill -KILL" then fails on a process already gone, which is no failure of the take-down.
  const Ran ran = rig.probe({"disconnect-twice"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 2u) << ran.out;
  EXPECT_EQ(lines[0]["status"]["phase"], "off") << lines[0].dump();
  EXPECT_EQ(lines[0]["status"]["message"], kTunWording + " " + std::string(kElevationNote));
  EXPECT_EQ(lines[1]["status"]["message"], kTunWording);
  const std::string n = std::to_string(kernel);
  EXPECT_EQ(rig.prompts(),
            (std::vector<ms::PromptShown>{
                {std::nullopt, "kill -TERM " + n + "; sleep 0.3; kill -KILL " + n}}));
  EXPECT_TRUE(testsupport::eventually([&] { return exe_of(kernel).empty(); }, 10s, 10ms));
  EXPECT_TRUE(rig.port_free());
  EXPECT_FALSE(fs::exists(rig.pid_file()));
}

}  // namespace
}  // namespace vorla::desktop
