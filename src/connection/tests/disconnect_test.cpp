// The take-down in this process against real kernels (the stand-in), a scripted helper, a fake
// controller and the simulated Mac: disconnect with nothing running, after an own-child start in
// each mode, with a foreign listener on the port, with a failed restore, a kernel left by an
// earlier run, a pid file naming an unrelated process, a helper-run kernel whose helper answers
// garbage, too much, too slowly or not at all, and the one-time elevation note.
#include "desktop/connection/disconnect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "desktop/kernel/kernel_launch.hpp"
#include "desktop/kernel/kernel_readiness.hpp"
#include "desktop/kernel/kernel_stop.hpp"
#include "desktop/kernel/leftover_kernels.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "desktop/shell/connection_log.hpp"
#include "fake_helper.hpp"
#include "fake_kernel_controller.hpp"
#include "kernel_rig.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
namespace ms = vorla::macos_standin;
using namespace std::chrono_literals;
using testing::answer_with;
using testing::FakeAnswer;
using testing::FakeController;
using testing::FakeHelper;
using testing::KernelRig;
using testing::PortHolder;
using testsupport::eventually;
using testsupport::read_file;
using testsupport::TestProcess;
using testsupport::write_file;

const std::string kTunWording = "已断开。TUN 已关闭，系统代理已按记录恢复。";
const std::string kRuleWording = "已断开。系统代理已按记录恢复。";
const std::string kReady = R"({"ok":true,"helper_version":"0.1.2"})";

std::string tun_off_request(const std::string& host) {
  return "PATCH /configs HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer " +
         KernelRig::kSecret +
         "\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
         R"({"tun":{"enable":false}})";
}

class TakeDown : public KernelRig {
 protected:
  // An own child of the stand-in that is ready, as a start leaves it.
  KernelLaunch ready_kernel(bool tun = false) {
    auto launched = launch_kernel(paths().binary, paths().config, data(), false, site());
    EXPECT_TRUE(launched.ok()) << (launched ? "" : launched.error());
    if (!launched) return OwnChild{};
    KernelLaunch launch = std::move(launched).value();
    track(launch);
    Guarded<KernelState> scratch;
    const auto ready = wait_kernel_ready(
        launch, {data(), mixed_port(), controller(), kSecret, 0, tun, 0}, scratch, site());
    EXPECT_EQ(ready.outcome, ReadinessOutcome::Ready) << ready.message;
    EXPECT_TRUE(write_pid_file(data(), launch_pid(launch)).ok());
    return launch;
  }

  std::vector<ms::PromptShown> prompts() const {
    auto s = mac().read();
    return s ? s->prompts_shown : std::vector<ms::PromptShown>{};
  }
  // The newest connection-log entry as "level message".
  std::string last_log_line() const {
    const auto events = load_connection_log_file(data());
    return events.empty() ? "" : events.back().level + " " + events.back().message;
  }
  bool web_proxy_on() const {
    auto s = mac().read();
    return s && !s->services.empty() && s->services.front().web.enabled;
  }

  Guarded<KernelState> state_;
};

TEST_F(TakeDown, NothingRunning) {
  FakeHelper helper(site().helper_socket, {answer_with(kReady)});
  ASSERT_TRUE(helper.listening());
  const KernelStatus status = disconnect_cleanup(state_, data(), site());
  EXPECT_TRUE(helper.stop().empty());  // no pid: the helper is not contacted
  EXPECT_EQ(serialize_kernel_status(status),
            R"({"ok":true,"relogin":false,"phase":"off","message":")" + kTunWording +
                R"(","uploadBps":0,"downloadBps":0,"uploadTotal":0,"downloadTotal":0,)"
                R"("connectedAtMs":0,"proxyConnections":null,"directConnections":null,)"
                R"("memoryBytes":null,"dnsMode":""})");
  EXPECT_EQ(last_log_line(), "ok " + kTunWording);
  EXPECT_EQ(state_.get().start_generation, 1u);
  (void)disconnect_cleanup(state_, data(), site());
  EXPECT_EQ(state_.get().start_generation, 2u);
}

TEST_F(TakeDown, OwnChildInEachMode) {
  struct Row {
    const char* name;
    std::string mode;
    std::string extra;
    std::string behaviour;
    std::string message;
  } rows[] = {
      {"rule", "rule", "", "", kRuleWording},
      {"global, a kernel that ignores SIGTERM", "global", "", "  ignore-sigterm: true\n",
       kRuleWording},
      {"tun", "tun", KernelRig::tun_block(), "", kTunWording},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_config(row.extra, row.behaviour);
    KernelLaunch launch = ready_kernel(row.mode == "tun");
    const std::uint32_t pid = launch_pid(launch);
    ASSERT_TRUE(set_system_proxy(data(), mixed_port()).ok());
    ASSERT_TRUE(web_proxy_on());
    // The record names the fake controller, which sees the TUN-off request in every mode.
    FakeController controller_double;
    record(state_, std::move(launch), row.mode,
           "127.0.0.1:" + std::to_string(controller_double.port()));
    const KernelStatus status = disconnect_cleanup(state_, data(), site());
    EXPECT_EQ(controller_double.stop(),
              std::vector<std::string>{
                  tun_off_request("127.0.0.1:" + std::to_string(controller_double.port()))});
    EXPECT_EQ(to_text(status.phase), "off");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.message, row.message);
    EXPECT_EQ(last_log_line(), "ok " + row.message);
    EXPECT_EQ(state_.get().running_kernel, nullptr);
    EXPECT_FALSE(process_alive(pid));  // stopped and reaped by the take-down, not a zombie
    EXPECT_FALSE(port_in_use(mixed_port(), site().tools));
    EXPECT_FALSE(web_proxy_on());
    EXPECT_FALSE(fs::exists(proxy_backup_path(data())));
    EXPECT_FALSE(fs::exists(paths().pid_file));
    EXPECT_FALSE(fs::exists(paths().tun_stop));
    EXPECT_TRUE(prompts().empty());
  }
}

TEST_F(TakeDown, ForeignListenerAndFailedRestore) {
  // A kernel that holds no port, and another program on the mixed port.
  auto sleeper = TestProcess::start({.argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(sleeper) << sleeper.error();
  const auto sleeper_pid = static_cast<std::uint32_t>(sleeper->pid());
  ASSERT_TRUE(write_pid_file(data(), sleeper_pid).ok());
  {
    PortHolder other(mixed_port());
    ASSERT_TRUE(other.listening());
    record(state_, OwnChild{sleeper_pid, std::nullopt}, "rule", controller());
    const KernelStatus status = disconnect_cleanup(state_, data(), site());
    sleeper->mark_reaped();  // reaped by the take-down
    EXPECT_EQ(to_text(status.phase), "failed");
    EXPECT_FALSE(status.ok);
    EXPECT_EQ(status.message, kernel_port_text(mixed_port()));
    EXPECT_EQ(last_log_line(), "error " + kernel_port_text(mixed_port()));
    EXPECT_TRUE(fs::exists(paths().tun_stop));  // kept while something may be left
  }
  // A backup that does not parse: the kernel is gone, the restore's failure is the message.
  write_file(proxy_backup_path(data()), "{broken");
  const KernelStatus status = disconnect_cleanup(state_, data(), site());
  EXPECT_EQ(to_text(status.phase), "failed");
  EXPECT_TRUE(status.message.starts_with("TUN 已关闭。系统代理恢复失败。")) << status.message;
  EXPECT_GT(status.message.size(), std::string("TUN 已关闭。系统代理恢复失败。").size());
  EXPECT_EQ(last_log_line(), "error " + status.message);
}

TEST_F(TakeDown, LeftoverOfAnEarlierRun) {
  write_config();
  const pid_t leftover = start_leftover(paths().binary);
  ASSERT_GT(leftover, 0);
  // No record: this run never started it. No helper answers.
  const KernelStatus status = disconnect_cleanup(state_, data(), site());
  EXPECT_EQ(status.message, kTunWording);
  EXPECT_TRUE(
      eventually([&] { return !process_alive(static_cast<std::uint32_t>(leftover)); }, 10s, 10ms));
  EXPECT_FALSE(port_in_use(mixed_port(), site().tools));
  EXPECT_FALSE(fs::exists(paths().pid_file));
  EXPECT_FALSE(fs::exists(paths().tun_stop));
  EXPECT_TRUE(prompts().empty());
}

TEST_F(TakeDown, PidFileNamingAnUnrelatedProcess) {
  struct Row {
    const char* name;
    bool another_user;
    bool port_held;
    std::string message;
  } rows[] = {
      {"a process of this user, port free", false, false, kTunWording},
      {"a process of this user, port held", false, true, kernel_port_text(mixed_port())},
      {"another user's process, port held", true, true, kernel_port_text(mixed_port())},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.another_user && ::geteuid() != 0) continue;  // only root can start one
    std::vector<std::string> argv{"/bin/sleep", "30"};
    if (row.another_user) {
      argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
              "--clear-groups",   "/bin/sleep",    "30"};
    }
    auto started = TestProcess::start({.argv = argv});
    ASSERT_TRUE(started) << started.error();
    const auto unrelated = static_cast<std::uint32_t>(started->pid());
    // setpriv runs the program in its own pid once it has changed the user.
    ASSERT_TRUE(eventually(
        [&] {
          const auto exe = process_executable(unrelated);
          return exe && exe->filename() == "sleep";
        },
        10s, 10ms));
    ASSERT_TRUE(write_pid_file(data(), unrelated).ok());
    std::optional<PortHolder> other;
    if (row.port_held) other.emplace(mixed_port());
    const KernelStatus status = disconnect_cleanup(state_, data(), site());
    EXPECT_EQ(status.message, row.message);
    EXPECT_TRUE(process_alive(unrelated));
    EXPECT_FALSE(process_is_zombie(unrelated, site().tools));  // never signalled
    EXPECT_TRUE(prompts().empty());
    other.reset();
    fs::remove(paths().pid_file);
  }
}

// A helper-run kernel (the stand-in at the helper's kernel path, a leftover of this user here)
// whose helper misbehaves: nothing that is not confirmed to be the kernel is signalled, and a
// refusal stops the take-down without a prompt.
TEST_F(TakeDown, HelperThatMisbehaves) {
  fs::create_directories(site().helper_kernel.parent_path());
  fs::copy_file(paths().binary, site().helper_kernel);
  const bool root = ::geteuid() == 0;
  const std::string refused = std::string(kElevationNote) + "TUN 未能关闭。";
  const auto too_much = FakeAnswer{{{{}, testing::length_prefix(262145)}}, true};
  const auto too_slow = FakeAnswer{{{2300ms, testing::frame(kReady)}}, false};
  struct Row {
    const char* name;
    std::vector<FakeAnswer> answers;  // the helper's answers in order (the take-down asks twice)
    bool needs_prompt;                // stopped through the administrator prompt (root only)
    std::string message;
  } rows[] = {
      {"garbage", {answer_with("{not json"), answer_with("{not json")}, false, refused},
      {"StopTun refused",
       {answer_with(kReady), answer_with(R"({"ok":false,"code":"stop","error":"x"})"),
        answer_with(kReady), answer_with(R"({"ok":false,"code":"stop","error":"x"})")},
       false,
       refused},
      {"too much", {too_much, too_much}, true, kTunWording + " " + std::string(kElevationNote)},
      {"too slowly", {too_slow, too_slow}, true, kTunWording + " " + std::string(kElevationNote)},
      {"not at all", {}, true, kTunWording + " " + std::string(kElevationNote)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_prompt && !root) continue;  // the stand-in prompt runs root's command as root
    write_config();
    const pid_t kernel = start_leftover(site().helper_kernel);
    ASSERT_GT(kernel, 0);
    const auto pid = static_cast<std::uint32_t>(kernel);
    record(state_, HelperRun{pid}, "tun", controller());
    std::optional<FakeHelper> helper;
    fs::remove(site().helper_socket);
    if (!row.answers.empty()) helper.emplace(site().helper_socket, row.answers);
    const auto shown_before = prompts().size();
    const KernelStatus status = disconnect_cleanup(state_, data(), site());
    if (helper) helper->stop();
    EXPECT_EQ(status.message, row.message);
    if (row.needs_prompt) {
      EXPECT_EQ(to_text(status.phase), "off");
      ASSERT_EQ(prompts().size(), shown_before + 1);
      const std::string n = std::to_string(pid);
      EXPECT_EQ(
          prompts().back(),
          (ms::PromptShown{std::nullopt, "kill -TERM " + n + "; sleep 0.3; kill -KILL " + n}));
      EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 10s, 10ms));
      EXPECT_FALSE(fs::exists(paths().pid_file));
    } else {
      EXPECT_EQ(to_text(status.phase), "failed");
      EXPECT_EQ(prompts().size(), shown_before);
      EXPECT_TRUE(process_alive(pid));  // not signalled
      EXPECT_FALSE(process_is_zombie(pid, site().tools));
      EXPECT_TRUE(fs::exists(paths().pid_file));
      ::kill(kernel, SIGKILL);
      EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 10s, 10ms));
    }
    // The note was shown once and is gone.
    EXPECT_FALSE(take_elevation_note());
  }
}

TEST(DisableTun, SendsTheExactRequestOrNothing) {
  FakeController v4;
  FakeController v6(false, true);
  FakeController silent(true);
  ASSERT_TRUE(v4.listening());
  const std::string a4 = "127.0.0.1:" + std::to_string(v4.port());
  disable_tun_via_controller(a4, KernelRig::kSecret);
  // A host name is never resolved; text that is no address sends nothing.
  const std::string port = std::to_string(v4.port());
  for (const std::string& bad : std::vector<std::string>{"localhost:" + port, "127.0.0.1",
                                                         "127.0.0.1:99999", "127.1:" + port, ""}) {
    disable_tun_via_controller(bad, KernelRig::kSecret);
  }
  EXPECT_EQ(v4.stop(), std::vector<std::string>{tun_off_request(a4)});
  if (v6.listening()) {
    const std::string a6 = "[::1]:" + std::to_string(v6.port());
    disable_tun_via_controller(a6, KernelRig::kSecret);
    EXPECT_EQ(v6.stop(), std::vector<std::string>{tun_off_request(a6)});
  }
  // A controller that never answers holds the take-down up for the receive limit only.
  const auto start = std::chrono::steady_clock::now();
  disable_tun_via_controller("127.0.0.1:" + std::to_string(silent.port()), KernelRig::kSecret);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(silent.stop().size(), 1u);
}

TEST_F(TakeDown, ElevationNoteIsShownOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stand-in prompt runs root's command only as root";
  // A leftover that survives SIGTERM as the user: only the administrator kill ends it.
  write_config("", "  ignore-sigterm: true\n");
  const pid_t kernel = start_leftover(paths().binary);
  ASSERT_GT(kernel, 0);
  ASSERT_TRUE(stop_root_kernel(data(), site()).ok());
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(kernel)));
  EXPECT_EQ(prompts().size(), 1u);
  EXPECT_EQ(disconnect_cleanup(state_, data(), site()).message,
            kTunWording + " " + std::string(kElevationNote));
  EXPECT_EQ(disconnect_cleanup(state_, data(), site()).message, kTunWording);
}

}  // namespace
}  // namespace vorla::desktop
