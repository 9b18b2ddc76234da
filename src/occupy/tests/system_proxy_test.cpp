// Setting and switching off the system proxy against the simulated Mac, with the backup that
// makes every change undoable; and the backup file's format.
#include "desktop/occupy/system_proxy.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "desktop/app/hooks.hpp"
#include "simulated_mac.hpp"

namespace vorla::desktop {
namespace {

using testing::proxy;
using testing::SimulatedMac;
using vorla::testsupport::read_file;
using vorla::testsupport::write_file;
namespace fs = std::filesystem;
namespace ms = vorla::macos_standin;

// The exact bytes expected for one service with all its proxies off. Ports are strings, and the
// absent linux and windows records are written as null. Both the rendering and the saving test
// compare against it, so a change of key order or spacing fails them.
constexpr const char* kOneServiceFile =
    R"({"platform":"macos","macos":[{"name":"Wi-Fi","web_enabled":false,"web_server":"",)"
    R"("web_port":"0","secure_enabled":false,"secure_server":"","secure_port":"0",)"
    R"("socks_enabled":false,"socks_server":"","socks_port":"0"}],"linux":null,"windows":null})";

// What a proxy setting does: whether it is on, and where it points when it is. (A restore
// switches a kind off without writing its old server back, as the tool offers no "none".)
ms::ProxySetting effective(const ms::ProxySetting& p) { return p.enabled ? p : ms::ProxySetting{}; }

void expect_same_effect(const ms::MacState& now, const ms::MacState& before) {
  ASSERT_EQ(now.services.size(), before.services.size());
  for (std::size_t i = 0; i < now.services.size(); ++i) {
    const auto &n = now.services[i], &b = before.services[i];
    SCOPED_TRACE(b.name);
    if (!b.enabled) {
      EXPECT_EQ(n, b);  // a disabled service is never touched
      continue;
    }
    EXPECT_EQ(effective(n.web), effective(b.web));
    EXPECT_EQ(effective(n.secure_web), effective(b.secure_web));
    EXPECT_EQ(effective(n.socks), effective(b.socks));
  }
}

class SystemProxySet : public SimulatedMac {
 protected:
  // The fields after the name are: enabled, web, secure web, SOCKS. Tests address these services
  // by index, 0 to 4. A backup leaves out the disabled one at index 1, so its indexes differ:
  // services[2] here is macos[1] there.
  void SetUp() override {
    SimulatedMac::SetUp();
    // One untouched, one disabled, one with its own earlier proxy, one with a Chinese name and a
    // SOCKS proxy, one untouched.
    change([](ms::MacState& s) {
      s.services = {{"Wi-Fi", true, {}, {}, {}},
                    {"Bluetooth PAN", false, proxy("10.9.9.9", 1), {}, {}},
                    {"USB 10/100/1000 LAN", true, proxy("10.0.0.2", 3128), proxy("10.0.0.2", 3128),
                     proxy("10.0.0.3", 1080, false)},
                    {"以太网", true, {}, {}, proxy("10.0.0.4", 1080)},
                    {"Thunderbolt Bridge", true, {}, {}, {}}};
    });
    // Taken after the change, so it holds the five services above. The call log is then emptied,
    // so that tests see just the calls they cause.
    before_ = mac();
    (void)take_calls();
  }

  fs::path backup() const { return proxy_backup_path(data()); }

  ms::MacState before_;
};

TEST_F(SystemProxySet, FailureMidWayIsUndoneByTheRestore) {
  // Exits with 4 at the secure web proxy of the fourth service, so the set stops with some
  // services changed, one partly handled and the last one not reached.
  plan("networksetup", {"-setsecurewebproxy", "以太网"}, 4, "", "", false, 1);
  auto set = set_system_proxy(data(), 7899);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "networksetup 退出码 4。设置系统代理需要当前用户权限。");
  // The first two services were changed before the failure.
  EXPECT_EQ(mac().services[0].web, proxy("127.0.0.1", 7899));
  EXPECT_EQ(mac().services[2].socks, proxy("127.0.0.1", 7899));

  // The backup was already there, holding the settings from before.
  auto reading = read_proxy_backup(read_file(backup()));
  ASSERT_TRUE(reading.complete) << reading.error;
  // Four records for five services, as the disabled one is not recorded. The USB record keeps the
  // SOCKS server and port although that proxy was off.
  ASSERT_EQ(reading.backup.macos.size(), 4u);
  EXPECT_EQ(reading.backup.macos[1],
            (MacService{"USB 10/100/1000 LAN", true, "10.0.0.2", "3128", true, "10.0.0.2", "3128",
                        false, "10.0.0.3", "1080"}));

  auto restored = restore_system_proxy(data());
  ASSERT_TRUE(restored.ok()) << restored.error();
  expect_same_effect(mac(), before_);
  EXPECT_FALSE(fs::exists(backup()));
  // The log covers the set and the restore together, since nothing has emptied it after SetUp. The
  // service name is the second word of a call; the size check lets through calls without one, such
  // as -listallnetworkservices.
  for (const auto& call : take_calls()) {
    EXPECT_TRUE(call.size() < 2 || call[1] != "Bluetooth PAN") << call[0];
  }
}

TEST_F(SystemProxySet, ProgramKilledBetweenTwoChangesIsUndoneAtTheNextStart) {
  // The fourth change for the second service kills the program that asked for it.
  plan("networksetup", {"-setwebproxystate", "USB 10/100/1000 LAN"}, 0, "", "", true, 1);
  // The set runs in a child so that the kill ends the child and not the test program. The
  // simulated Mac's state lives outside the process: the parent reads below what the child
  // changed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // If the kill does not come, _exit ends the child at once, without running the rest of the test
  // or the parent's clean-up a second time.
  if (child == 0) {
    (void)set_system_proxy(data(), 7899);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit would mean that the set was never interrupted, and the checks below would then
  // prove nothing about a crash.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the set ran to its end";
  EXPECT_EQ(mac().services[0].socks, proxy("127.0.0.1", 7899));
  EXPECT_EQ(mac().services[2].web, proxy("127.0.0.1", 7899));   // set, which switches it on
  EXPECT_EQ(mac().services[3].socks, proxy("10.0.0.4", 1080));  // not reached

  // The parent stands in for the next start: it holds no snapshot from the child, so the backup
  // file is all the restore has to go by.
  auto restored = restore_system_proxy(data());
  ASSERT_TRUE(restored.ok()) << restored.error();
  expect_same_effect(mac(), before_);
  EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SystemProxySet, SetPointsEveryEnabledServiceAtTheKernelAndKeepsTheFirstBackup) {
  auto first = set_system_proxy(data(), 7899);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string saved = read_file(backup());
  for (const auto& svc : mac().services) {
    SCOPED_TRACE(svc.name);
    if (!svc.enabled) continue;
    EXPECT_EQ(svc.web, proxy("127.0.0.1", 7899));
    EXPECT_EQ(svc.secure_web, proxy("127.0.0.1", 7899));
    EXPECT_EQ(svc.socks, proxy("127.0.0.1", 7899));
  }
  // A mode switch sets it again: its snapshot holds the client's own settings, the file stays.
  auto again = set_system_proxy(data(), 7899);
  ASSERT_TRUE(again.ok()) << again.error();
  // The value returned is the snapshot taken just before this set, so the second one already shows
  // the client's address, while the file still holds the settings from before the first.
  EXPECT_EQ(again->macos[0].web_server, "127.0.0.1");
  EXPECT_EQ(read_file(backup()), saved);
  ASSERT_TRUE(restore_system_proxy(data()).ok());
  expect_same_effect(mac(), before_);
}

TEST_F(SystemProxySet, SwitchOffKeepsServersAndIsUndoneExactly) {
  auto off = switch_off_system_proxies(data());
  ASSERT_TRUE(off.ok()) << off.error();
  for (const auto& svc : mac().services) {
    SCOPED_TRACE(svc.name);
    if (!svc.enabled) continue;
    EXPECT_FALSE(svc.web.enabled || svc.secure_web.enabled || svc.socks.enabled);
  }
  EXPECT_EQ(mac().services[3].socks, proxy("10.0.0.4", 1080, false));
  auto reading = read_proxy_backup(read_file(backup()));
  ASSERT_TRUE(reading.complete) << reading.error;
  // On a first change the returned snapshot and the saved backup are the same record.
  EXPECT_EQ(reading.backup, *off);
  ASSERT_TRUE(restore_system_proxy(data()).ok());
  // Every switched-off proxy had its server and port kept, so the restore is exact.
  ms::MacState now = mac();
  now.networksetup_calls.clear();
  ms::MacState want = before_;
  want.services[2].socks = proxy("10.0.0.3", 1080, false);
  EXPECT_EQ(now.services, want.services);
}

TEST_F(SystemProxySet, NothingChangesWhenThereIsNoServiceOrNoBackup) {
  // The backup cannot be written: a file stands where the kernel folder should be.
  fs::create_directories(data());
  // A plain file named "kernel" keeps the folder of that name from being created, so saving the
  // backup fails for both kinds of change.
  write_file(data() / "kernel", "x");
  auto set = set_system_proxy(data(), 7899);
  ASSERT_FALSE(set.ok());
  EXPECT_TRUE(set.error().starts_with("无法记录系统代理。")) << set.error();
  auto off = switch_off_system_proxies(data());
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().starts_with("无法记录系统代理。")) << off.error();
  // The backup is saved before the first change, so when saving fails no setting may have moved. A
  // change without a backup could not be undone.
  EXPECT_EQ(mac().services, before_.services);

  // With the obstacle gone a backup could be written again, so the failure below comes from having
  // no enabled service.
  fs::remove(data() / "kernel");
  change([](ms::MacState& s) {
    for (auto& svc : s.services) svc.enabled = false;
  });
  (void)take_calls();
  set = set_system_proxy(data(), 7899);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "没有可设置的网络服务。");
  // No backup may be left behind when nothing was changed. The services are listed, found to be
  // all disabled, and that one listing is the only call made.
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(take_calls(), (std::vector<std::vector<std::string>>{{"-listallnetworkservices"}}));
}

TEST(ProxyBackupFile, WrittenInTheFixedCompactForm) {
  ProxyBackup one;
  one.macos = {MacService{"Wi-Fi", false, "", "0", false, "", "0", false, "", "0"}};
  EXPECT_EQ(render_proxy_backup(one), kOneServiceFile);

  ProxyBackup full;
  full.platform = "linux";
  full.macos = {MacService{"以太网 \"x\"", true, "10.0.0.2", "3128", false, "", "", false, "", ""}};
  full.linux_settings = GnomeProxy{"manual", "h", "1", "hs", "2", "s", "3"};
  full.windows_settings = WinProxy{"1", "h:1", "<local>"};
  const std::string text = render_proxy_backup(full);
  EXPECT_NE(text.find(R"("name":"以太网 \"x\"")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("windows":{"enable":"1","server":"h:1","bypass":"<local>"})"),
            std::string::npos)
      << text;
  // Reading the text back must give an equal value, with the linux and windows records filled in
  // as well as the macos list.
  auto back = read_proxy_backup(text);
  ASSERT_TRUE(back.complete) << back.error;
  EXPECT_EQ(back.backup, full);
}

// A damaged file still yields the services that can be read whole. A fault inside one element
// drops that element alone; a fault at the top level, such as a missing or repeated platform,
// drops none. Either way the reading is not complete.
TEST(ProxyBackupFile, ReadingRules) {
  const std::string svc_a =
      R"({"name":"A","web_enabled":true,"web_server":"h","web_port":"1","secure_enabled":false,)"
      R"("secure_server":"","secure_port":"","socks_enabled":false,"socks_server":"","socks_port":""})";
  const std::string svc_b =
      R"({"name":"B","web_enabled":false,"web_server":"","web_port":"","secure_enabled":false,)"
      R"("secure_server":"","secure_port":"","socks_enabled":true,"socks_server":"s","socks_port":"2"})";
  struct Row {
    const char* name;
    std::string text;
    bool complete;
    std::vector<std::string> salvaged;  // names of the services read
    const char* error_part;
  };
  // The broken texts are made from the good ones. Replacing the three characters "2" with a bare 2
  // turns B's socks_port into a number. Inserting a name at position 1 gives element 0 two names,
  // so A is dropped and B kept. The first 40 characters of B end inside the key web_server. The
  // 200 brackets are all closed again, so it is the depth alone that is refused.
  const Row rows[] = {
      {"whole",
       R"({"platform":"macos","macos":[)" + svc_a + "," + svc_b + "]}",
       true,
       {"A", "B"},
       ""},
      {"no macos key, unknown keys, null linux",
       R"({"platform":"x","extra":[1],"linux":null})",
       true,
       {},
       ""},
      {"platform missing",
       R"({"macos":[)" + svc_a + "]}",
       false,
       {"A"},
       "missing field `platform`"},
      {"wrong type in one element",
       R"({"platform":"macos","macos":[)" + svc_a + "," +
           std::string(svc_b).replace(svc_b.find(R"("2")"), 3, "2") + "]}",
       false,
       {"A"},
       "invalid type for `socks_port` in macos[1]: expected a string"},
      {"key given twice in an element",
       R"({"platform":"macos","macos":[)" + std::string(svc_a).insert(1, R"("name":"Z",)") + "," +
           svc_b + "]}",
       false,
       {"B"},
       "duplicate field `name` in macos[0]"},
      {"key given twice at the top",
       R"({"platform":"a","platform":"b","macos":[)" + svc_a + "]}",
       false,
       {"A"},
       "duplicate field `platform`"},
      {"truncated in the second element",
       R"({"platform":"macos","macos":[)" + svc_a + "," + svc_b.substr(0, 40),
       false,
       {"A"},
       "line 1, column"},
      {"linux record incomplete",
       R"({"platform":"macos","linux":{"mode":"x"}})",
       false,
       {},
       "missing field `http_host` in linux"},
      {"not JSON", "garbage", false, {}, "parse error at line 1, column 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"platform\":\"macos\"}", false, {}, "byte-order mark"},
      {"empty", "", false, {}, "line 1, column 1"},
      {"deep nesting",
       R"({"platform":"macos","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       false,
       {},
       "nesting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = read_proxy_backup(row.text);
    EXPECT_EQ(r.complete, row.complete) << r.error;
    std::vector<std::string> names;
    // The salvaged services are read from the reading's own list, which is filled even when the
    // reading is not complete.
    for (const auto& s : r.services) names.push_back(s.name);
    EXPECT_EQ(names, row.salvaged);
    EXPECT_NE(r.error.find(row.error_part), std::string::npos) << r.error;
  }
}

TEST(ProxyBackupFile, AnythingAtThePathIsNeverOverwritten) {
  vorla::testsupport::TempDir dir;
  const fs::path path = proxy_backup_path(dir.path());
  ProxyBackup one;
  one.macos = {MacService{"Wi-Fi", false, "", "0", false, "", "0", false, "", "0"}};
  ASSERT_TRUE(save_proxy_backup(dir.path(), one).ok());  // creates the kernel folder
  EXPECT_EQ(read_file(path), kOneServiceFile);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));

  // Differs from the first backup in its name, so an overwrite would show in the file's text.
  ProxyBackup other = one;
  other.macos[0].name = "Other";
  for (const char* existing : {"", "{not json", "kept"}) {
    SCOPED_TRACE(existing);
    write_file(path, existing);
    // Saving reports success although it writes nothing: what already stands there counts as the
    // earlier backup, even when it is not valid JSON.
    ASSERT_TRUE(save_proxy_backup(dir.path(), other).ok());
    EXPECT_EQ(read_file(path), existing);
  }
  fs::remove(path);
  // A folder at the path is treated like a file: left in place, with success reported.
  fs::create_directory(path);
  ASSERT_TRUE(save_proxy_backup(dir.path(), other).ok());
  EXPECT_TRUE(fs::is_directory(path));
}

}  // namespace
}  // namespace vorla::desktop
