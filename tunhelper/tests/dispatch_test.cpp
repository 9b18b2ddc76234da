/*
 * Sends JSON requests through the real request handler and checks the replies, the recorded calls
 * and the files left behind. The Fixture holds the state and the peer, and its hooks take the
 * place of putting the kernel in place, starting it, stopping it and checking signatures, so no
 * kernel runs. Configurations, geo files and the saved state are real files below a temporary
 * root. The state outlives a request, so tests with several requests depend on their order: a
 * start records the pid that a later stop uses.
 */
#include "tunhelper/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "carried/carried_data.hpp"
#include "test_root.hpp"

namespace vorla::tunhelper::dispatch {
namespace {

using protocol::Response;
using testing::TestRoot;

const std::string kGui = "/Applications/Vorlanix.app/Contents/MacOS/vorlane-client";
const char* kGoodConfig = "tun:\n  enable: true\n  device: utun198\n  stack: mixed\n";
// The recorded user: as root the tests give its files to an unprivileged uid, as another user
// they run as that user.
const bool kRoot = ::geteuid() == 0;
// Reads kRoot, so it has to stay below it: globals of one file are initialized from top to bottom.
const std::uint32_t kUser = kRoot ? 501 : ::geteuid();
const char* kSignedHelper = "a helper signed as the helper";

// The request handler with in-memory hooks that record what they were asked to do.
struct Fixture {
  // `layout` is built from `root`, so `root` must stay the member declared first. The hooks keep
  // `this`, so a Fixture must not be copied or moved after construction.
  explicit Fixture(const std::string& name)
      : root(name),
        layout(install::Layout::from_roots(root / "Library/Application Support/net.vorlane.client",
                                           root / "tun.sock", root / "job.plist")) {
    // Matches the peer set below in uid, path and hash, so requests pass the gate until a test
    // changes one of them.
    state.authorized_uid = kUser;
    state.authorized_gid = 20;
    state.gui_path = kGui;
    state.gui_cdhash = "abc";
    peer = auth::Peer{kGui, "abc", kUser, 4242};
    hooks.place_kernel = [this]() -> Result<std::string, policy::PolicyDeny> {
      // Counted before the refusal is looked at, so `placed` tells whether a request got this far
      // at all, not whether it succeeded.
      ++placed;
      if (place_refusal) return fail(*place_refusal);
      return layout.mihomo;
    };
    hooks.spawn_kernel =
        [this](const std::vector<std::string>& argv) -> Result<std::int64_t, std::string> {
      // Recorded before the failure below, so a failed start leaves its arguments here too.
      spawned.push_back(argv);
      if (spawn_pid <= 0) return fail(std::string("No such file or directory (os error 2)"));
      return spawn_pid;
    };
    hooks.stop_kernel = [this](std::uint32_t pid) -> Status<std::string> {
      // Failed attempts are recorded as well: one failed and one successful stop of pid 31337
      // leave {31337, 31337}.
      stopped.push_back(pid);
      if (stop_error) return fail(*stop_error);
      return {};
    };
    // Stands in for codesign: only one content is signed as the helper.
    hooks.signed_as_helper = [](const std::string& path) {
      return testing::read_file(path) == kSignedHelper;
    };
  }

  Response send(const std::string& request) {
    // A new context for each request, but the handler's changes to the state arrive in `state`:
    // after a StartTun the tests find the pid there.
    DispatchContext ctx{layout, state, peer, {}, bundle_id, std::nullopt};
    return handle(ctx, request, hooks);
  }

  // A file of the recorded user's.
  void user_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    testing::write_file(path, bytes, mode);
    // Without root, kUser is the uid running the tests, and the new file already belongs to it.
    if (kRoot) {
      EXPECT_EQ(::chown(path.c_str(), kUser, 20), 0) << path;
    }
  }

  // A desktop kernel folder with a configuration and the carried geo files.
  std::string kernel_folder(const std::string& config = kGoodConfig) {
    const std::string dir = root / "user/kernel";
    // Comes before the geo files because it also creates the folder, which copy_file would not do.
    user_file(dir + "/config.yaml", config);
    for (const auto& f : carried::kGeoFiles) {
      // The copies keep the owner running the tests. As root that is not the recorded user, and
      // the start is still accepted, unlike a configuration with another owner.
      std::filesystem::copy_file(std::string(f.path), dir + "/" + std::string(f.name),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return dir;
  }

  TestRoot root;
  install::Layout layout;
  install::HelperState state;
  auth::Peer peer;
  std::optional<std::string> bundle_id = std::string("net.vorlane.client");
  KernelHooks hooks;
  int placed = 0;
  // While set, place_kernel fails with this reason; empty means that it succeeds.
  std::optional<policy::PolicyDeny> place_refusal;
  // The pid a start reports; zero or less makes the start fail.
  std::int64_t spawn_pid = 31337;
  std::vector<std::vector<std::string>> spawned;
  std::optional<std::string> stop_error;
  std::vector<std::uint32_t> stopped;
};

std::string start_request(const std::string& config_path, const std::string& extra = "") {
  return R"({"v":1,"cmd":"StartTun","config_path":")" + config_path + "\"" + extra + "}";
}

TEST(HelperDispatch, ParseAndVersionReplies) {
  Fixture f("dispatch-parse");
  struct Row {
    const char* name;
    std::string request;
    const char* code;
    const char* error;
    bool upgrade_required;
  };
  // An empty text is no JSON at all, while [] parses and fails only for its missing v. The version
  // is judged before the command's own rules: StopTun with a pid gets CallerPid under v 1, but
  // under v 0 the answer is the mismatch.
  const Row rows[] = {
      {"empty", "", "protocol", "bad request", false},
      {"array", "[]", "version", "missing v", false},
      {"unknown", R"({"v":1,"cmd":"Reboot"})", "command", "unknown command", false},
      {"v 2", R"({"v":2,"cmd":"Hello"})", "upgrade", "protocol mismatch", true},
      {"v 0 StopTun", R"({"v":0,"cmd":"StopTun","pid":1})", "upgrade", "protocol mismatch", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.send(row.request);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, row.code);
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.upgrade_required, row.upgrade_required);
  }
}

TEST(HelperDispatch, HelloReadyStaleAndRefused) {
  Fixture f("dispatch-hello");
  auto ready = f.send(R"({"v":1,"cmd":"Hello"})");
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.code, "");
  // Same path and uid with another hash, as after the program was rebuilt: stale, not denied.
  f.peer.cdhash = "rebuilt";
  // These two still answer ok when stale, with the upgrade flag and no error, so a rebuilt program
  // can learn what is wrong. The StopTun below is refused in the same state.
  for (const char* cmd : {"Hello", "Version"}) {
    auto stale = f.send(std::string(R"({"v":1,"cmd":")") + cmd + "\"}");
    EXPECT_TRUE(stale.ok);
    EXPECT_EQ(stale.code, "upgrade");
    EXPECT_TRUE(stale.upgrade_required);
    EXPECT_EQ(stale.error, "");
  }
  auto status = f.send(R"({"v":1,"cmd":"StopTun"})");
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.error, "helper authorization is stale");
  EXPECT_TRUE(status.upgrade_required);
  // The hash is still the rebuilt one, so this also shows that a wrong uid is reported before
  // staleness.
  f.peer.uid = 502;
  auto other = f.send(R"({"v":1,"cmd":"Status"})");
  EXPECT_EQ(other.code, "auth");
  EXPECT_EQ(other.error, "WrongUid");
  f.peer.uid = 0;
  EXPECT_EQ(f.send(R"({"v":1,"cmd":"Uninstall"})").error, "RootPeer");
  EXPECT_TRUE(f.stopped.empty());
}

TEST(HelperDispatch, StartTunRefusals) {
  Fixture f("dispatch-start-refusals");
  const std::string dir = f.kernel_folder();
  std::filesystem::create_symlink(dir + "/config.yaml", dir + "/link.yaml");
  f.user_file(dir + "/off.yaml", "tun: {enable: false, device: utun198}\n");
  // Valid settings with the tunnel on; the only fault is the byte 0xFF in the comment, which is
  // not UTF-8.
  f.user_file(dir + "/binary.yaml", "tun: {enable: true, device: utun198}\n#\xff\n");
  f.user_file(dir + "/open.yaml", std::string(kGoodConfig) + "external-controller: :9090\n");
  // A good configuration under a forbidden name: if the path were cut at the NUL, the start would
  // find nothing wrong with the content.
  f.user_file(dir + "/cfg.sh", kGoodConfig);
  std::filesystem::create_directories(dir + "/folder.yaml");
  f.user_file(dir + "/huge.yaml", kGoodConfig);
  // Extends the file with zero bytes to one byte over the cap, without writing that much data.
  ASSERT_EQ(::truncate((dir + "/huge.yaml").c_str(), kMaxConfigBytes + 1), 0);
  // A folder with a good configuration but no geo files.
  const std::string nogeo = f.root / "user/nogeo";
  f.user_file(nogeo + "/config.yaml", kGoodConfig);
  struct Row {
    const char* name;
    std::string request;
    const char* error;
  };
  // Each row departs from a good request in one point, so the expected error belongs to that
  // point. A symlink is reported as PathEscape, while a missing file, a folder, bad text and an
  // oversized file share the reason Config.
  const Row rows[] = {
      {"caller argv", start_request(dir + "/config.yaml", R"(,"argv":["x"])"), "CallerArgv"},
      {"caller bin", start_request(dir + "/config.yaml", R"(,"bin":"/bin/zsh")"), "Shell"},
      {"symlink", start_request(dir + "/link.yaml"), "PathEscape"},
      {"missing", start_request(dir + "/missing.yaml"), "Config"},
      {"folder", start_request(dir + "/folder.yaml"), "Config"},
      {"not utf-8", start_request(dir + "/binary.yaml"), "Config"},
      {"tun off", start_request(dir + "/off.yaml"), "TunOff"},
      {"controller open to the network", start_request(dir + "/open.yaml"), "Config"},
      // The path rules see "cfg.sh" NUL ".yaml", the system calls would open cfg.sh.
      {"NUL in the path", start_request(dir + "/cfg.sh\\u0000.yaml"), "Metacharacters"},
      {"over the size cap", start_request(dir + "/huge.yaml"), "Config"},
      {"geo missing", start_request(nogeo + "/config.yaml"), "Geo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = f.send(row.request);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "policy");
    EXPECT_EQ(r.error, row.error);
  }
  // Each refusal above came before the kernel was put in place, so a bad request changes nothing
  // there.
  EXPECT_EQ(f.placed, 0);
  f.place_refusal = policy::PolicyDeny::MissingOfficial;
  EXPECT_EQ(f.send(start_request(dir + "/config.yaml")).error, "MissingOfficial");
  f.place_refusal.reset();
  // The hook fails with the system's own error text, but the reply carries a fixed sentence
  // instead.
  f.spawn_pid = 0;
  auto spawn = f.send(start_request(dir + "/config.yaml"));
  EXPECT_EQ(spawn.code, "spawn");
  EXPECT_EQ(spawn.error, "mihomo did not start");
  // The handler runs in this process, so this is its own pid. If it were recorded as the kernel's,
  // a later StopTun would ask to stop the helper itself; the start has to fail and record nothing.
  f.spawn_pid = ::getpid();
  EXPECT_EQ(f.send(start_request(dir + "/config.yaml")).code, "spawn");
  EXPECT_FALSE(f.state.mihomo_pid);
}

// Root reads the file the caller names: only the recorded user's own file is taken.
TEST(HelperDispatch, StartTunTakesOnlyTheUsersOwnConfiguration) {
  if (!kRoot) GTEST_SKIP() << "files of other owners need root";
  Fixture f("dispatch-start-owner");
  const std::string dir = f.kernel_folder();
  // Written by root and not handed over, so root could read it although the recorded user could
  // not.
  testing::write_file(dir + "/root-only.yaml", kGoodConfig, 0600);
  testing::write_file(dir + "/other.yaml", kGoodConfig);
  // The neighbouring uid, 502 for a recorded 501: being an ordinary user's file is not enough.
  ASSERT_EQ(::chown((dir + "/other.yaml").c_str(), kUser + 1, 20), 0);
  for (const char* name : {"root-only.yaml", "other.yaml"}) {
    SCOPED_TRACE(name);
    auto r = f.send(start_request(dir + "/" + name));
    EXPECT_EQ(r.code, "policy");
    EXPECT_EQ(r.error, "Config");
  }
  // The refused files were not copied to the kernel's place either. The user's own file in the
  // same folder is then accepted, so the owner made the difference.
  EXPECT_FALSE(std::filesystem::exists(f.layout.config));
  EXPECT_TRUE(f.send(start_request(dir + "/config.yaml")).ok);
}

TEST(HelperDispatch, StartStopRecordsTheKernel) {
  Fixture f("dispatch-start-stop");
  const std::string dir = f.kernel_folder();
  auto started = f.send(start_request(dir + "/config.yaml"));
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(started.running);
  EXPECT_EQ(started.pid, 31337u);
  ASSERT_EQ(f.spawned.size(), 1u);
  // The kernel is started on the helper's own copy and folder, not on the path the caller sent, so
  // later edits to the caller's file do not reach it.
  EXPECT_EQ(f.spawned[0], (std::vector<std::string>{f.layout.mihomo, "-d", f.layout.work_dir, "-f",
                                                    f.layout.config}));
  EXPECT_EQ(testing::read_file(f.layout.config), kGoodConfig);
  EXPECT_EQ(testing::mode_of(f.layout.config), 0600u);  // it holds the controller's secret
  EXPECT_TRUE(std::filesystem::exists(f.layout.work_dir + "/geoip.metadb"));
  auto saved = install::load_state(f.layout.state_file);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->mihomo_pid, 31337u);
  // The peer's pid from the connection; the request itself names none.
  EXPECT_EQ(saved->gui_pid, 4242u);

  // Any pid in the request is refused, even 0; the pid to stop comes from the recorded state
  // alone.
  EXPECT_EQ(f.send(R"({"v":1,"cmd":"StopTun","pid":0})").error, "CallerPid");
  f.stop_error = "mihomo did not exit";
  auto stuck = f.send(R"({"v":1,"cmd":"StopTun"})");
  EXPECT_EQ(stuck.code, "stop");
  EXPECT_EQ(stuck.error, "mihomo did not exit");
  // A failed stop keeps the record, otherwise the kernel would run on with no pid left for the
  // next StopTun.
  EXPECT_EQ(f.state.mihomo_pid, 31337u);
  f.stop_error.reset();
  auto stopped = f.send(R"({"v":1,"cmd":"StopTun"})");
  EXPECT_TRUE(stopped.ok);
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(f.stopped, (std::vector<std::uint32_t>{31337, 31337}));
  saved = install::load_state(f.layout.state_file);
  // After a successful stop both live pids are gone from the saved file, and the kernel's has
  // moved to last_mihomo_pid.
  EXPECT_FALSE(saved->mihomo_pid);
  EXPECT_FALSE(saved->gui_pid);
  EXPECT_EQ(saved->last_mihomo_pid, 31337u);
  // Nothing recorded: answered, nothing stopped.
  EXPECT_TRUE(f.send(R"({"v":1,"cmd":"StopTun"})").ok);
  EXPECT_EQ(f.stopped.size(), 2u);
}

TEST(HelperDispatch, UpgradeAndUninstall) {
  Fixture f("dispatch-upgrade");
  const std::string app = f.root / "Applications/Vorlanix.app";
  f.peer.path = app + "/Contents/MacOS/vorlane-client";
  // Changed together with the peer's path: with only one of them changed, the gate would answer
  // stale before the upgrade is looked at.
  f.state.gui_path = f.peer.path;
  const std::string source = app + "/Contents/Resources/macos/vorlane-tun-helper";
  const std::string upgrade = R"({"v":1,"cmd":"Upgrade","helper_path":")" + source + "\"}";
  f.user_file(app + "/Contents/Info.plist", "<plist/>");
  // A recorded kernel, so that the test can see which upgrade stops it.
  f.state.mihomo_pid = 555;
  struct Row {
    const char* name;
    std::string request;
    std::string source_bytes;
    mode_t source_mode;
    const char* error;
  };
  // Mode 0 means that no source file is written for the row. The last two rows each meet one
  // condition and miss the other: executable with the wrong content, then the right content
  // without the execute bits.
  const Row rows[] = {
      {"no source", R"({"v":1,"cmd":"Upgrade"})", "", 0, "UserBinary"},
      {"shell", R"({"v":1,"cmd":"Upgrade","helper_path":"/bin/sh"})", "", 0, "Shell"},
      // The path rules see a helper inside the bundle, the system calls the bundle's Info.plist.
      {"NUL in the path",
       R"({"v":1,"cmd":"Upgrade","helper_path":")" + app +
           R"(/Contents/Info.plist\u0000/vorlane-tun-helper"})",
       "", 0, "Metacharacters"},
      {"a bundle file not signed as the helper", upgrade, "another program", 0755, "UserBinary"},
      {"signed but not executable", upgrade, kSignedHelper, 0644, "UserBinary"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.source_mode != 0) f.user_file(source, row.source_bytes, row.source_mode);
    auto r = f.send(row.request);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, "policy");
    EXPECT_EQ(r.error, row.error);
    // Checked after each row, because a helper installed by one refused request would go unnoticed
    // behind the next reply.
    EXPECT_FALSE(std::filesystem::exists(f.layout.helper_bin));
  }
  // No staged copy is left beside the helper.
  if (std::filesystem::exists(f.layout.helper_dir)) {
    EXPECT_TRUE(std::filesystem::is_empty(f.layout.helper_dir));
  }

  f.user_file(source, kSignedHelper, 0755);
  auto up = f.send(upgrade);
  ASSERT_TRUE(up.ok) << up.error;
  EXPECT_EQ(up.code, "upgrade");
  EXPECT_TRUE(up.exit_after);
  // The code "upgrade" also marks a stale caller; this flag tells the two replies apart.
  EXPECT_FALSE(up.upgrade_required);
  EXPECT_EQ(testing::read_file(f.layout.helper_bin), kSignedHelper);
  EXPECT_EQ(testing::mode_of(f.layout.helper_bin), 0755u);
  // Exactly one entry after five refusals and one success: a refused upgrade leaves the kernel
  // running.
  EXPECT_EQ(f.stopped, std::vector<std::uint32_t>{555});
  EXPECT_FALSE(std::filesystem::exists(f.layout.state_file));  // Upgrade does not write it

  f.state.mihomo_pid = 556;
  f.state.gui_pid = 9;
  auto un = f.send(R"({"v":1,"cmd":"Uninstall"})");
  EXPECT_TRUE(un.ok);
  EXPECT_EQ(un.code, "uninstall");
  EXPECT_TRUE(un.exit_after);
  auto saved = install::load_state(f.layout.state_file);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->last_mihomo_pid, 556u);
  // Unlike StopTun, Uninstall moves the kernel's pid to last_mihomo_pid but leaves gui_pid as it
  // was.
  EXPECT_EQ(saved->gui_pid, 9u);
}

}  // namespace
}  // namespace vorla::tunhelper::dispatch
