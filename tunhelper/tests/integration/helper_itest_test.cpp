// The helper daemon as it runs: as root, through the test-only entry point, with the stand-in
// macOS tools and kernel, answering a fake desktop program that runs as an unprivileged user from
// a fake application bundle. Everything lies in a folder the unprivileged user can reach, made by
// each test, so the tests pass wherever the clone lies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "carried/carried_data.hpp"
#include "standin/macos_state.hpp"
#include "test_root.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/test_process.hpp"
#include "tunhelper/install.hpp"
#include "tunhelper/platform.hpp"

namespace vorla::tunhelper {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ReachableRoot;
using testsupport::Finished;
using testsupport::RunAs;
namespace fsys = std::filesystem;

constexpr std::uint32_t kUser = 65534;  // the console user the helper is installed for
constexpr std::uint32_t kGroup = 65534;
constexpr std::uint32_t kOtherUser = 65533;

const std::string kBin = VORLA_BIN_DIR;
// How the test signs the helper it runs: as the helper itself, by its developer.
const char* kHelperIdentifier = "net.vorlane.client.tunhelper";
const char* kHelperAuthority = "Developer ID Application: Vorlane Ltd (VORLANE001)";

// Long enough for the trickling client, which the daemon drops after its 30 s frame deadline.
constexpr auto kRunLimit = 60s;
constexpr auto kWait = 8s;

// Runs argv to its end, as the given user when there is one. A child that cannot be started
// (or cannot become that user) or does not end in time is a failure of the test, with status -1.
Finished run(const std::vector<std::string>& argv, std::optional<RunAs> as = std::nullopt) {
  auto ran = testsupport::TestProcess::run_to_end({.argv = argv, .run_as = as}, kRunLimit);
  if (!ran) {
    ADD_FAILURE() << ran.error();
    return {};
  }
  return std::move(ran).value();
}

// A copy of `from` at `to`, with its folders, or the reason it failed.
::testing::AssertionResult copied(const std::string& from, const std::string& to) {
  std::error_code ec;
  fsys::create_directories(fsys::path(to).parent_path(), ec);
  if (!ec) fsys::copy_file(from, to, fsys::copy_options::overwrite_existing, ec);
  if (ec)
    return ::testing::AssertionFailure() << "copy " << from << " to " << to << ": " << ec.message();
  return ::testing::AssertionSuccess();
}

// Whether the unprivileged user can run the program at path, and if not, why.
::testing::AssertionResult runnable_by(const std::string& path, uid_t uid, gid_t gid) {
  auto checked = testsupport::TestProcess::run_to_end(
      {.argv = {"/usr/bin/test", "-x", path}, .run_as = RunAs{uid, gid}}, kRunLimit);
  if (!checked) return ::testing::AssertionFailure() << checked.error();
  if (checked->status != 0) {
    return ::testing::AssertionFailure()
           << "uid " << uid << " cannot run " << path << " (a folder above it, or the file)";
  }
  return ::testing::AssertionSuccess();
}

// One installed helper with its own folders, tools, application bundle and kernel folder.
// prepare() builds it; a step that fails says which.
class HelperRig {
 public:
  explicit HelperRig(const std::string& name) : root_("it-" + name) {}

  void prepare() {
    ASSERT_FALSE(root_.path().empty()) << "no test root: " << root_.error();
    system_root_ = root_ / "sys/Library/Application Support/net.vorlane.client";
    layout_ = install::Layout::from_roots(
        system_root_, root_ / "run/tun.sock",
        root_ / "sys/Library/LaunchDaemons/net.vorlane.client.tunhelper.plist");
    tools_ = root_ / "tools";
    app_ = root_ / "Applications/Vorlanix.app";
    exe_ = app_ + "/Contents/MacOS/vorlane-client";
    kernel_dir_ = root_ / "user/Library/Application Support/net.vorlane.client/kernel";

    auto made = testsupport::StandinTools::make(tools_);
    ASSERT_TRUE(made) << "tools folder " << tools_ << ": " << made.error();
    auto console = macos_standin::StateFile(tools_).set_console_user({kUser, kGroup});
    ASSERT_TRUE(console.ok()) << console.error();
    ASSERT_TRUE(copied(kBin + "/vorla-tunhelper-fake-client", exe_));
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0) << exe_ << ": " << std::strerror(errno);
    testing::write_file(
        app_ + "/Contents/Info.plist",
        "<plist><dict><key>CFBundleIdentifier</key><string>net.vorlane.client</string>"
        "<key>CFBundleExecutable</key><string>vorlane-client</string></dict></plist>");
    ASSERT_TRUE(
        copied(std::string(carried::kKernelArchivePath),
               app_ + "/Contents/Resources/macos/" + std::string(carried::kKernelArchiveName)));
    ASSERT_NO_FATAL_FAILURE(write_config(""));
    for (const auto& f : carried::kGeoFiles) {
      ASSERT_TRUE(copied(std::string(f.path), kernel_dir_ + "/" + std::string(f.name)));
    }
    ASSERT_TRUE(runnable_by(exe_, kUser, kGroup));
  }

  // The daemon is killed with its owner; the kernels it started are not its children.
  ~HelperRig() {
    for (std::uint32_t pid : kernels_) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }

  // The desktop program's configuration: written by the console user, so it is theirs.
  void write_config(const std::string& behaviour, const std::string& head =
                                                      "mode: rule\n"
                                                      "tun:\n  enable: true\n"
                                                      "  device: utun198\n"
                                                      "  stack: mixed\n"
                                                      "  auto-route: true\n") {
    const std::string path = kernel_dir_ + "/config.yaml";
    testing::write_file(path, head + "x-standin:\n  tools-dir: \"" + tools_ + "\"\n" + behaviour);
    ASSERT_EQ(::chown(path.c_str(), kUser, kGroup), 0) << path << ": " << std::strerror(errno);
  }

  // Records a developer signature as the helper itself for the file's current content, as the
  // release build's signing would (the simulated Mac has no signing identity of its own).
  void sign_as_helper(const std::string& path) {
    auto cdhash = macos_standin::content_cdhash(path);
    ASSERT_TRUE(cdhash.ok()) << cdhash.error();
    auto done = macos_standin::StateFile(tools_).update([&](macos_standin::MacState& m) {
      m.signatures[fsys::canonical(path).string()] =
          macos_standin::Signature{true, kHelperIdentifier, kHelperAuthority, *cdhash};
      return true;
    });
    ASSERT_TRUE(done.ok()) << done.error();
  }

  std::vector<std::string> helper(std::vector<std::string> extra) const {
    std::vector<std::string> argv{kBin + "/vorlane-tun-helper-test",
                                  "--root",
                                  system_root_,
                                  "--socket",
                                  layout_.socket,
                                  "--plist",
                                  layout_.plist,
                                  "--tools",
                                  tools_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  Finished install() const { return run(helper({"--install", "--gui", exe_})); }

  void start_daemon() {
    auto started = testsupport::TestProcess::start({.argv = helper({})});
    ASSERT_TRUE(started) << started.error();
    daemon_ = std::move(started).value();
    // A socket file left by an earlier run exists at once; wait until the new daemon listens.
    // The probe connects as root, which the daemon closes without a reply.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::strncpy(addr.sun_path, layout_.socket.c_str(), sizeof addr.sun_path - 1);
          bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
          ::close(fd);
          return ok;
        },
        kWait))
        << "the daemon does not listen at " << layout_.socket;
  }

  // Sends a signal and returns the daemon's exit status.
  int end_daemon(int sig) {
    if (daemon_) daemon_->signal(sig);
    return wait_daemon();
  }
  int wait_daemon() { return daemon_ ? daemon_->wait() : -1; }

  // The desktop program's request, from the bundle, as the console user (or as given).
  Finished call(const std::string& request, std::optional<RunAs> who = RunAs{kUser, kGroup},
                const std::string& mode = "json") const {
    std::vector<std::string> argv{exe_, layout_.socket, mode};
    if (mode == "json") argv.push_back(request);
    return run(argv, who);
  }
  // The reply as JSON; a failed exchange is reported here and gives an empty object.
  json reply(const std::string& request) {
    Finished r = call(request);
    if (r.status != 0) {
      ADD_FAILURE() << "no reply to " << request << ": the client ended with " << r.status
                    << " (3: no reply, 4: no connection) " << r.err;
      return json::object();
    }
    auto v = json::parse(r.out, nullptr, false);
    if (!v.is_object()) {
      ADD_FAILURE() << "reply to " << request << " is not a JSON object: " << r.out;
      return json::object();
    }
    if (v.value("pid", 0u) != 0) kernels_.push_back(v["pid"].get<std::uint32_t>());
    return v;
  }

  std::string start_request() const {
    return json{{"v", 1}, {"cmd", "StartTun"}, {"config_path", kernel_dir_ + "/config.yaml"}}
        .dump();
  }

  install::HelperState state() const {
    auto s = install::load_state(layout_.state_file);
    EXPECT_TRUE(s.ok()) << "state file " << layout_.state_file << " unreadable";
    return s.ok() ? *s : install::HelperState{};
  }
  std::vector<macos_standin::Route> routes() const {
    auto s = macos_standin::StateFile(tools_).read();
    return s ? s->routes : std::vector<macos_standin::Route>{};
  }
  bool has_route(const std::string& dest, const std::string& netif) const {
    auto r = routes();
    return std::any_of(r.begin(), r.end(),
                       [&](const auto& x) { return x.destination == dest && x.netif == netif; });
  }
  bool kernel_runs(std::uint32_t pid) const {
    return platform::process_runs(static_cast<std::int32_t>(pid), layout_.mihomo);
  }

  const install::Layout& layout() const { return layout_; }
  const std::string& exe() const { return exe_; }
  const std::string& app() const { return app_; }
  const std::string& tools() const { return tools_; }

 private:
  ReachableRoot root_;
  std::string system_root_;
  install::Layout layout_;
  std::string tools_;
  std::string app_;
  std::string exe_;
  std::string kernel_dir_;
  std::optional<testsupport::TestProcess> daemon_;
  std::vector<std::uint32_t> kernels_;
};

const char* kHello = R"({"v":1,"cmd":"Hello"})";

// The daemon runs as root and its clients as other users, as in production (CI runs as root).
class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the helper's process tests need root";
  }
};

TEST_F(HelperProcess, InstallModeRecordsTheDesktopProgram) {
  HelperRig rig("install");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  Finished missing = run(rig.helper({"--install", "--gui"}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "missing --gui\n");
  Finished ok = rig.install();
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.err, "");
  auto s = rig.state();
  EXPECT_EQ(s.authorized_uid, kUser);
  EXPECT_EQ(s.authorized_gid, kGroup);
  EXPECT_EQ(s.gui_path, rig.exe());
  EXPECT_EQ(s.gui_cdhash, macos_standin::content_cdhash(rig.exe()).value());
  EXPECT_EQ(testing::read_file(rig.layout().plist), install::render_plist(rig.layout().helper_bin));
  // No user at the console: root is never authorised.
  ASSERT_TRUE(macos_standin::StateFile(rig.tools()).set_console_user({0, 0}).ok());
  Finished as_root = rig.install();
  EXPECT_EQ(as_root.status, 1);
  EXPECT_EQ(as_root.err, "refusing to authorize root\n");
}

TEST_F(HelperProcess, HelloReadyStaleAndRefusedCallers) {
  HelperRig rig("hello");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  struct stat st {};
  ASSERT_EQ(::stat(rig.layout().socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kGroup);
  auto ready = rig.reply(kHello);
  EXPECT_EQ(ready["ok"], true);
  EXPECT_EQ(ready["code"], "");
  EXPECT_EQ(ready["helper_version"], "0.1.2");

  // Root and another user: root gets no reply at all, the other user a refusal.
  EXPECT_EQ(rig.call(kHello, std::nullopt).status, 3);
  Finished other = rig.call(kHello, RunAs{kOtherUser, kGroup});
  ASSERT_EQ(other.status, 0);
  EXPECT_EQ(json::parse(other.out)["error"], "WrongUid");
  // A frame it cannot read gets no reply; bad JSON gets exactly one.
  EXPECT_EQ(rig.call("", RunAs{kUser, kGroup}, "oversized").status, 3);
  auto bad = rig.reply("{not json");
  EXPECT_EQ(bad["code"], "protocol");
  EXPECT_EQ(bad["error"], "bad request");

  // A rebuilt desktop program is stale.
  { std::ofstream(rig.exe(), std::ios::app) << "rebuilt"; }
  auto stale = rig.reply(kHello);
  EXPECT_EQ(stale["ok"], true);
  EXPECT_EQ(stale["code"], "upgrade");
  EXPECT_EQ(stale["upgrade_required"], true);
  auto status = rig.reply(R"({"v":1,"cmd":"Status"})");
  EXPECT_EQ(status["ok"], false);
  EXPECT_EQ(status["error"], "helper authorization is stale");
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
}

TEST_F(HelperProcess, StartAndStopTheKernelWithRouteCleanUp) {
  HelperRig rig("start-stop");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  // The kernel ignores SIGTERM, so it cannot remove its own routes: the helper must.
  ASSERT_NO_FATAL_FAILURE(rig.write_config("  ignore-sigterm: true\n"));
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  auto started = rig.reply(rig.start_request());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const auto pid = started["pid"].get<std::uint32_t>();
  EXPECT_EQ(started["running"], true);
  EXPECT_TRUE(rig.kernel_runs(pid));
  EXPECT_EQ(rig.state().mihomo_pid, pid);
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        return testing::read_file(rig.layout().log).find("[TUN] Tun adapter listening at:") !=
               std::string::npos;
      },
      kWait));
  EXPECT_TRUE(rig.has_route("128.0.0.0/1", "utun198"));
  macos_standin::StateFile table(rig.tools());
  ASSERT_TRUE(table.add_route({"0.0.0.0/1", "198.18.0.1", "UGSc", "utun198", ""}).ok());
  ASSERT_TRUE(table.add_route({"0.0.0.0/1", "192.168.1.1", "UGSc", "en0", ""}).ok());
  ASSERT_TRUE(table.add_route({"1.2.3.4/8", "198.18.0.1", "UGSc", "utun198", ""}).ok());
  // netstat prints this host as "1.0.0.0", the kernel's 1.0.0.0/8 as "1": only the network goes.
  ASSERT_TRUE(table.add_route({"1.0.0.0/32", "198.18.0.1", "UH", "utun198", ""}).ok());

  auto status = rig.reply(R"({"v":1,"cmd":"Status"})");
  EXPECT_EQ(status["pid"], pid);
  auto refused = rig.reply(R"({"v":1,"cmd":"StopTun","pid":1})");
  EXPECT_EQ(refused["error"], "CallerPid");
  auto stopped = rig.reply(R"({"v":1,"cmd":"StopTun"})");
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_EQ(stopped["running"], false);
  EXPECT_FALSE(rig.kernel_runs(pid));
  for (const char* dest : {"0.0.0.0/1", "128.0.0.0/1", "1.0.0.0/8", "2.0.0.0/7", "4.0.0.0/6",
                           "8.0.0.0/5", "16.0.0.0/4", "32.0.0.0/3", "64.0.0.0/2"}) {
    EXPECT_FALSE(rig.has_route(dest, "utun198")) << dest;
  }
  EXPECT_TRUE(rig.has_route("0.0.0.0/1", "en0"));
  EXPECT_TRUE(rig.has_route("1.2.3.4/8", "utun198"));
  EXPECT_TRUE(rig.has_route("1.0.0.0/32", "utun198"));
  auto s = rig.state();
  EXPECT_FALSE(s.mihomo_pid);
  EXPECT_EQ(s.last_mihomo_pid, pid);
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
}

TEST_F(HelperProcess, WatchStopsTheKernelWhenTheDesktopProgramIsGone) {
  HelperRig rig("watch");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  auto started = rig.reply(rig.start_request());  // the client has exited and been collected
  ASSERT_EQ(started["ok"], true) << started.dump();
  const auto pid = started["pid"].get<std::uint32_t>();
  const auto gone_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      testsupport::eventually([&] { return rig.has_route("1.0.0.0/8", "utun198"); }, kWait));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(rig.kernel_runs(pid));  // still within the grace period
  ASSERT_TRUE(testsupport::eventually([&] { return !rig.kernel_runs(pid); }, kWait));
  // The watch may find the client gone a moment before this test has collected it.
  EXPECT_GE(std::chrono::steady_clock::now() - gone_at, 2300ms);
  ASSERT_TRUE(testsupport::eventually([&] { return !rig.state().mihomo_pid; }, kWait));
  auto s = rig.state();
  EXPECT_FALSE(s.gui_pid);
  EXPECT_EQ(s.last_mihomo_pid, pid);
  EXPECT_FALSE(rig.has_route("1.0.0.0/8", "utun198"));
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
}

TEST_F(HelperProcess, TerminationStopsTheKernelAndKeepsTheRecord) {
  HelperRig rig("sigterm");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  auto started = rig.reply(rig.start_request());
  ASSERT_EQ(started["ok"], true) << started.dump();
  const auto first = started["pid"].get<std::uint32_t>();
  // A second start installs the kernel again (beside the running one, then renamed over it) and
  // records only the new process; the first keeps running unrecorded.
  auto again = rig.reply(rig.start_request());
  ASSERT_EQ(again["ok"], true) << again.dump();
  const auto pid = again["pid"].get<std::uint32_t>();
  EXPECT_NE(pid, first);
  EXPECT_EQ(rig.state().mihomo_pid, pid);
  EXPECT_TRUE(rig.kernel_runs(first));
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
  EXPECT_FALSE(rig.kernel_runs(pid));
  EXPECT_TRUE(rig.kernel_runs(first));
  EXPECT_EQ(rig.state().mihomo_pid, pid);
  // The next start finds the recorded pid no longer running the kernel and leaves it alone.
  rig.start_daemon();
  auto stopped = rig.reply(R"({"v":1,"cmd":"StopTun"})");
  EXPECT_EQ(stopped["ok"], true);
  EXPECT_FALSE(rig.state().mihomo_pid);
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
}

TEST_F(HelperProcess, UninstallRemovesEverything) {
  HelperRig rig("uninstall");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ASSERT_EQ(rig.install().status, 0);
  ASSERT_TRUE(macos_standin::StateFile(rig.tools())
                  .update([](macos_standin::MacState& m) {
                    m.launchd_jobs.push_back("system/net.vorlane.client.tunhelper");
                    return true;
                  })
                  .ok());
  rig.start_daemon();
  ASSERT_EQ(rig.reply(rig.start_request())["ok"], true);
  Finished other = rig.call(R"({"v":1,"cmd":"Uninstall"})", RunAs{kOtherUser, kGroup});
  EXPECT_EQ(json::parse(other.out)["error"], "WrongUid");
  auto done = rig.reply(R"({"v":1,"cmd":"Uninstall"})");
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["code"], "uninstall");
  EXPECT_EQ(done["exit_after"], true);
  EXPECT_EQ(rig.wait_daemon(), 0);
  const auto& l = rig.layout();
  for (const auto& path : {l.socket, l.plist, l.state_file, l.mihomo, l.work_dir, l.helper_dir}) {
    EXPECT_FALSE(fsys::exists(path)) << path;
  }
  auto mac = macos_standin::StateFile(rig.tools()).read();
  ASSERT_TRUE(mac.ok());
  EXPECT_TRUE(mac->launchd_jobs.empty());
}

TEST_F(HelperProcess, ATricklingClientIsDroppedAtTheFrameDeadline) {
  HelperRig rig("trickle");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  const auto t0 = std::chrono::steady_clock::now();
  Finished slow;
  std::thread trickler([&] { slow = rig.call("", RunAs{kUser, kGroup}, "trickle"); });
  std::this_thread::sleep_for(300ms);
  // Queued behind the trickler: served once the daemon has dropped it.
  auto hello = rig.reply(kHello);
  const auto waited = std::chrono::steady_clock::now() - t0;
  trickler.join();
  EXPECT_EQ(slow.status, 3);  // no reply
  EXPECT_EQ(hello["ok"], true);
  EXPECT_GE(waited, 29s);
  EXPECT_LT(waited, 32s + 300ms);  // the trickle would have lasted 32 s
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
}

// A caller of another user can only be refused: it is answered or dropped within a second and
// cannot hold the daemon for the frame deadline.
TEST_F(HelperProcess, ACallerOfAnotherUserIsDroppedWithinASecond) {
  HelperRig rig("other-user");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  const auto t0 = std::chrono::steady_clock::now();
  Finished slow;
  std::thread trickler([&] { slow = rig.call("", RunAs{kOtherUser, kGroup}, "trickle"); });
  std::this_thread::sleep_for(300ms);
  auto hello = rig.reply(kHello);
  const auto waited = std::chrono::steady_clock::now() - t0;
  trickler.join();
  EXPECT_EQ(slow.status, 3);  // dropped without a reply
  EXPECT_EQ(hello["ok"], true);
  EXPECT_LT(waited, 10s);  // the recorded user's frame deadline would have been 30 s
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
}

// "Upgrade" replaces the root daemon with bytes from the user's bundle: only a file signed as the
// helper itself (checked by codesign) is installed, executable, and the daemon then ends.
TEST_F(HelperProcess, UpgradeInstallsOnlyAHelperSignedAsTheHelper) {
  HelperRig rig("upgrade");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  const std::string running = kBin + "/vorlane-tun-helper-test";
  ASSERT_NO_FATAL_FAILURE(rig.sign_as_helper(running));
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  const std::string source = rig.app() + "/Contents/Resources/macos/vorlane-tun-helper";
  const std::string upgrade = json{{"v", 1}, {"cmd", "Upgrade"}, {"helper_path", source}}.dump();

  // An executable of the bundle that is not the signed helper (the desktop program's own).
  ASSERT_TRUE(copied(rig.exe(), source));
  auto refused = rig.reply(upgrade);
  EXPECT_EQ(refused["code"], "policy");
  EXPECT_EQ(refused["error"], "UserBinary");
  EXPECT_FALSE(fsys::exists(rig.layout().helper_bin));
  EXPECT_TRUE(fsys::is_empty(rig.layout().helper_dir));  // no staged copy left behind

  ASSERT_TRUE(copied(running, source));
  ASSERT_EQ(::chmod(source.c_str(), 0755), 0);
  auto done = rig.reply(upgrade);
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["code"], "upgrade");
  EXPECT_EQ(done["exit_after"], true);
  EXPECT_EQ(rig.wait_daemon(), 0);
  EXPECT_EQ(testing::read_file(rig.layout().helper_bin), testing::read_file(running));
  EXPECT_EQ(testing::mode_of(rig.layout().helper_bin), 0755u);
}

// The desktop program's own TUN configuration (as its builder writes it, with ephemeral ports
// for the test) starts the kernel through the hardened helper.
TEST_F(HelperProcess, TheDesktopProgramsConfigurationStartsTheKernel) {
  HelperRig rig("desktop-config");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  std::string desktop = testing::read_file(std::string(VORLA_SOURCE_DIR) +
                                           "/tunhelper/tests/data/desktop_tun_config.yaml");
  ASSERT_FALSE(desktop.empty());
  for (auto [from, to] : {std::pair<std::string, std::string>{"mixed-port: 7899", "mixed-port: 0"},
                          {"\"127.0.0.1:51234\"", "\"127.0.0.1:0\""}}) {
    auto at = desktop.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    desktop.replace(at, from.size(), to);
  }
  ASSERT_NO_FATAL_FAILURE(rig.write_config("", desktop));
  ASSERT_EQ(rig.install().status, 0);
  rig.start_daemon();
  auto started = rig.reply(rig.start_request());
  ASSERT_EQ(started["ok"], true) << started.dump();
  EXPECT_TRUE(rig.kernel_runs(started["pid"].get<std::uint32_t>()));
  EXPECT_EQ(testing::mode_of(rig.layout().config), 0600u);
  EXPECT_EQ(rig.reply(R"({"v":1,"cmd":"StopTun"})")["ok"], true);
  EXPECT_EQ(rig.end_daemon(SIGTERM), 0);
}

TEST_F(HelperProcess, StartUpFailuresAndUsage) {
  HelperRig rig("startup");
  ASSERT_NO_FATAL_FAILURE(rig.prepare());
  Finished no_state = run(rig.helper({}));
  EXPECT_EQ(no_state.status, 1);
  EXPECT_EQ(no_state.err, "helper state missing\n");
  Finished cleanup = run(rig.helper({"--cleanup-recorded"}));
  EXPECT_EQ(cleanup.status, 0);
  Finished help = run({kBin + "/vorlane-tun-helper", "--cleanup-recorded", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err,
            "vorlane-tun-helper\n  --install --gui <Vorlanix.app/Contents/MacOS/vorlane-client>\n"
            "  --cleanup-recorded\n");
}

TEST_F(HelperProcess, ProductionHelperReadsNothingFromItsEnvironment) {
  // Its folders, socket and tools are compiled in: the binary imports no way to read variables.
  Finished symbols = run({"/usr/bin/nm", "-D", "--undefined-only", kBin + "/vorlane-tun-helper"});
  ASSERT_EQ(symbols.status, 0) << symbols.err;
  for (const char* name : {"getenv", "secure_getenv", "environ", "__environ", "setenv", "putenv"}) {
    SCOPED_TRACE(name);
    std::string line_start = std::string(" ") + name;
    bool found = false;
    std::size_t pos = 0;
    while ((pos = symbols.out.find(line_start, pos)) != std::string::npos) {
      const char next = pos + line_start.size() < symbols.out.size()
                            ? symbols.out[pos + line_start.size()]
                            : '\n';
      if (next == '\n' || next == '@') found = true;
      pos += line_start.size();
    }
    EXPECT_FALSE(found);
  }
}

}  // namespace
}  // namespace vorla::tunhelper
