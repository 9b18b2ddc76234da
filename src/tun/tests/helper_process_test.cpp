// The helper client and installer against the real helper: the built bundle copied into a test
// root that an unprivileged user can reach, its stand-in scripts, the stand-in osascript as a
// root-owned set-user-ID copy (its simulated prompt allowed or cancelled), the helper running as
// root through its test entry point, and the desktop side running as uid 65534 from the bundle
// (vorla-tun-probe, or the command harness vorlane-invoke for the real uninstall_tun_helper).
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
#include "desktop/tun/helper_client.hpp"
#include "desktop/tun/helper_install.hpp"
#include "mac_root.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"
#include "tun_test_root.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
namespace ms = macos_standin;
using namespace std::chrono_literals;
using testsupport::read_file;
using testsupport::write_file;

constexpr uid_t kUser = 65534;  // the console user, as whom the desktop side runs
constexpr gid_t kGroup = 65534;
constexpr uid_t kOtherUser = 65533;

using Ran = testsupport::Finished;

// Runs argv and waits; as uid/gid `as` when given, with exactly `env`, from "/". A run that
// cannot start or hangs reads as status -1 with the reason as its errors.
Ran run(const std::vector<std::string>& argv, std::optional<std::pair<uid_t, gid_t>> as,
        std::map<std::string, std::string> env) {
  std::optional<testsupport::RunAs> run_as;
  if (as) run_as = testsupport::RunAs{as->first, as->second};
  auto ran = testsupport::TestProcess::run_to_end(
      {.argv = argv, .env = std::move(env), .exact_env = true, .cwd = "/", .run_as = run_as}, 120s);
  if (!ran) return {-1, "", ran.error()};
  return std::move(ran).value();
}

// The program a pid runs, or "" when it has ended (a zombie has none).
std::string exe_of(pid_t pid) {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "" : exe.string();
}

enum class Desktop { Probe, Invoke };

// One test root: a copy of the built bundle whose desktop executable is the probe or the command
// harness, a private tools folder with a set-user-ID osascript, the helper's folders of the
// bundle's stand-in layout, and the console user's home.
class TunRig {
 public:
  TunRig(const std::string& name, Desktop desktop)
      : root_("proc-" + name), mac_(root_.path().value_or(fs::path())) {
    if (::geteuid() != 0 || !root_.path()) return;  // unusable() says why
    // The helper the install script starts is re-parented to this process when the script ends,
    // so that it can be ended and collected here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char* program = desktop == Desktop::Probe ? "/vorla-tun-probe" : "/vorlane-invoke";
    const std::string failed =
        mac_.lay_out(VORLA_BUNDLE_APP, std::string(VORLA_BIN_DIR) + program);
    EXPECT_EQ(failed, "");
    if (!failed.empty()) return;
    ready_ = true;
  }

  ~TunRig() {
    for (pid_t pid : kernels_) {
      if (exe_of(pid) == kernel_binary().string()) ::kill(pid, SIGKILL);
    }
    if (auto pid = root_.path() ? daemon() : std::nullopt) {
      ::kill(*pid, SIGKILL);
      ::waitpid(*pid, nullptr, 0);  // a child of this process since its script ended
    }
    // Collect the rest that was handed to this process (replaced helpers, their kernels).
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Why the rig cannot run here, or none.
  std::optional<std::string> unusable() const {
    if (::geteuid() != 0) return "the helper's process tests need root";
    if (!root_.path()) return "no folder that uid 65534 can reach outside temporary folders";
    if (!mac_.allows_setuid()) return mac_.tools.string() + " does not allow set-user-ID programs";
    if (!ready_) return "the rig could not be made";
    return std::nullopt;
  }

  // The bundle's desktop executable as the console user (or as given), through its test doors.
  Ran desktop(const std::vector<std::string>& args,
              std::pair<uid_t, gid_t> as = {kUser, kGroup}) const {
    std::vector<std::string> argv{mac_.exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, as,
               {{"PATH", "/usr/bin:/bin"},
                {"LANG", "C.UTF-8"},
                {"HOME", mac_.home.string()},
                {"VORLANE_TOOLS_DIR", mac_.tools.string()},
                {"VORLANE_TUN_HELPER_SOCKET", mac_.socket.string()}});
  }
  // The command harness's uninstall_tun_helper.
  Ran uninstall_command() const {
    return desktop({"--data-dir", mac_.data.string(), "uninstall_tun_helper"});
  }
  // The bundle's script run by root directly, as an administrator would.
  Ran root_script(const std::string& name) const {
    return run({"/bin/sh", script(name).string()}, std::nullopt, {{"PATH", "/usr/bin:/bin"}});
  }

  ms::StateFile state() const { return ms::StateFile(mac_.tools); }
  std::vector<ms::PromptShown> prompts() const {
    auto s = state().read();
    return s ? s->prompts_shown : std::vector<ms::PromptShown>{};
  }

  // The running helper, by the stand-in launchd's pid file.
  std::optional<pid_t> daemon() const {
    std::istringstream in(read_file(mac_.pidfile));
    pid_t pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    const std::string exe = exe_of(pid);
    if (exe.rfind((mac_.sys / "tunhelper/vorlane-tun-helper").string(), 0) != 0) return std::nullopt;
    return pid;
  }
  bool gone(pid_t pid) const { return exe_of(pid).empty(); }

  // Every file the helper leaves behind when installed.
  std::vector<fs::path> helper_files() const {
    return {mac_.socket, mac_.sys / "tunhelper-state.json", mac_.sys / "tunhelper", mac_.sys / "tun-work",
            mac_.plist};
  }
  bool installed() const { return fs::exists(mac_.sys / "tunhelper-state.json"); }
  std::string recorded_gui() const {
    auto state = nlohmann::json::parse(read_file(mac_.sys / "tunhelper-state.json"), nullptr, false);
    return state.is_object() ? state.value("gui_path", "") : "";
  }

  // Another build of the desktop program: the stand-in codesign then reports another cdhash.
  void rebuild_desktop() const { std::ofstream(mac_.exe, std::ios::app) << "rebuilt"; }

  // A TUN configuration with the geo files beside it, owned by the console user.
  fs::path write_kernel_folder() const {
    const fs::path kernel = mac_.data / "kernel";
    write_file(kernel / "config.yaml",
               "mode: rule\ntun:\n  enable: true\n  device: utun198\n  stack: mixed\n"
               "  auto-route: true\nx-standin:\n  tools-dir: \"" +
                   mac_.tools.string() + "\"\n");
    for (const auto& f : carried::kGeoFiles) {
      fs::copy_file(std::string(f.path), kernel / std::string(f.name));
    }
    mac_.own_home();
    return kernel / "config.yaml";
  }
  void note_kernel(pid_t pid) { kernels_.push_back(pid); }
  fs::path kernel_log() const { return mac_.sys / "tun-work/mihomo.log"; }
  fs::path kernel_binary() const { return mac_.sys / "tunhelper/mihomo"; }

  fs::path script(const std::string& name) const {
    return mac_.app / "Contents/Resources/macos" / name;
  }
  const fs::path& exe() const { return mac_.exe; }

 private:
  testing::TunTestRoot root_;
  testing::MacRoot mac_;
  std::vector<pid_t> kernels_;
  bool ready_ = false;
};

#define SKIP_UNLESS_USABLE(rig)                            \
  do {                                                     \
    if (auto why = (rig).unusable()) GTEST_SKIP() << *why; \
  } while (false)

const std::string kPrompt = "TUN 权限服务需要安装。";

TEST(TunProcess, InstallBehindThePromptThenHelloReadyAndStale) {
  TunRig rig("install", Desktop::Probe);
  SKIP_UNLESS_USABLE(rig);
  const std::string install_command = "/bin/sh '" + rig.script("tun-install.sh").string() + "'";

  // Cancelled: nothing installed, nothing to talk to.
  ASSERT_TRUE(rig.state().set_admin_prompt(ms::PromptAnswer::Cancel).ok());
  Ran cancelled = rig.desktop({"install", kPrompt});
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_EQ(cancelled.out, "没有获得管理员权限，TUN 未启用。网络未改动。\n");
  EXPECT_EQ(rig.prompts(), (std::vector<ms::PromptShown>{{kPrompt, install_command}}));
  EXPECT_FALSE(rig.installed());
  EXPECT_EQ(rig.desktop({"hello"}).out, "NotInstalled\n");

  // Allowed: the script installs the helper for this executable and starts it.
  ASSERT_TRUE(rig.state().set_admin_prompt(ms::PromptAnswer::Allow).ok());
  Ran installed = rig.desktop({"install", kPrompt});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(installed.out, "installed\n");
  EXPECT_EQ(rig.prompts().size(), 2u);
  EXPECT_EQ(rig.recorded_gui(), rig.exe().string());
  const auto first = rig.daemon();
  ASSERT_TRUE(first);
  EXPECT_EQ(rig.desktop({"hello"}).out, "Ready\n");
  // Another user on the console's group is refused by the helper.
  EXPECT_EQ(rig.desktop({"hello"}, {kOtherUser, kGroup}).out,
            "Message " + std::string(kHelperRefusedText) + "\n");

  // A new build of the desktop program is stale until it is installed again.
  rig.rebuild_desktop();
  EXPECT_EQ(rig.desktop({"hello"}).out, "NeedsUpgrade\n");
  EXPECT_EQ(rig.desktop({"stop"}).out, "Unavailable\n");
  Ran upgraded = rig.desktop({"install", kPrompt});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  // The old helper was replaced.
  EXPECT_TRUE(testsupport::eventually([&] { return rig.gone(*first); }, 8s));
  EXPECT_EQ(rig.desktop({"hello"}).out, "Ready\n");
  EXPECT_EQ(rig.desktop({"stop"}).out, "Stopped\n");
}

TEST(TunProcess, StartTunThenStopTun) {
  TunRig rig("start-stop", Desktop::Probe);
  SKIP_UNLESS_USABLE(rig);
  ASSERT_EQ(rig.desktop({"install", kPrompt}).status, 0);
  const fs::path config = rig.write_kernel_folder();
  // One program run for both: the helper stops a kernel whose desktop program has gone.
  Ran ran = rig.desktop({"start-stop", config.string()});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto newline = ran.out.find('\n');
  ASSERT_NE(newline, std::string::npos) << ran.out;
  const auto started = nlohmann::json::parse(ran.out.substr(0, newline), nullptr, false);
  ASSERT_EQ(started.value("ok", false), true) << ran.out;
  const auto pid = started.value("pid", 0);
  ASSERT_GT(pid, 0);
  rig.note_kernel(pid);
  EXPECT_EQ(ran.out.substr(newline + 1), "Stopped\n");
  EXPECT_NE(exe_of(pid), rig.kernel_binary().string());
  EXPECT_NE(read_file(rig.kernel_log()).find("[TUN] Tun adapter listening at:"), std::string::npos);
}

TEST(TunProcess, UninstallThroughTheHelper) {
  TunRig rig("uninstall", Desktop::Invoke);
  SKIP_UNLESS_USABLE(rig);
  Ran setup = rig.root_script("tun-install.sh");
  ASSERT_EQ(setup.status, 0) << setup.err;
  const auto daemon = rig.daemon();
  ASSERT_TRUE(daemon);

  Ran removed = rig.uninstall_command();
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "\"已移除 TUN 权限服务。\"\n");
  EXPECT_TRUE(rig.prompts().empty());  // the helper removed itself: no prompt was needed
  EXPECT_TRUE(testsupport::eventually([&] { return rig.gone(*daemon); }, 8s));
  for (const auto& path : rig.helper_files()) EXPECT_FALSE(fs::exists(path)) << path;
}

TEST(TunProcess, UninstallFallsBackToTheScriptBehindThePrompt) {
  TunRig rig("uninstall-script", Desktop::Invoke);
  SKIP_UNLESS_USABLE(rig);
  // Installed for another console user: the helper answers "Uninstall" with WrongUid.
  ASSERT_TRUE(rig.state().set_console_user({kOtherUser, kGroup}).ok());
  Ran setup = rig.root_script("tun-install.sh");
  ASSERT_EQ(setup.status, 0) << setup.err;
  const auto daemon = rig.daemon();
  ASSERT_TRUE(daemon);
  const ms::PromptShown remove_prompt{std::string(kRemovePromptText),
                                      "/bin/sh '" + rig.script("tun-uninstall.sh").string() + "'"};

  ASSERT_TRUE(rig.state().set_admin_prompt(ms::PromptAnswer::Cancel).ok());
  Ran cancelled = rig.uninstall_command();
  EXPECT_EQ(cancelled.status, 1);
  EXPECT_EQ(cancelled.err, "没有获得管理员权限，TUN 权限服务没有移除。\n");
  EXPECT_EQ(rig.prompts(), std::vector<ms::PromptShown>{remove_prompt});
  EXPECT_FALSE(rig.gone(*daemon));
  EXPECT_TRUE(rig.installed());

  ASSERT_TRUE(rig.state().set_admin_prompt(ms::PromptAnswer::Allow).ok());
  Ran removed = rig.uninstall_command();
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "\"已移除 TUN 权限服务。\"\n");
  EXPECT_TRUE(testsupport::eventually([&] { return rig.gone(*daemon); }, 8s));
  for (const auto& path : rig.helper_files()) EXPECT_FALSE(fs::exists(path)) << path;

  // Nothing left to answer: straight to the script, which finds nothing to remove.
  Ran again = rig.uninstall_command();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "\"已移除 TUN 权限服务。\"\n");
  EXPECT_EQ(rig.prompts().size(), 3u);
}

}  // namespace
}  // namespace vorla::desktop
