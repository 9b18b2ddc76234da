// The way back: re-applying "proxy-backup.json" with networksetup, and what a missing, damaged or
// unreadable backup does.
#include <gtest/gtest.h>

#include "desktop/app/hooks.hpp"
#include "desktop/occupy/system_proxy.hpp"
#include "simulated_mac.hpp"

namespace vorla::desktop {
namespace {

using testing::proxy;
using testing::SimulatedMac;
using vorla::testsupport::read_file;
using vorla::testsupport::write_file;
namespace fs = std::filesystem;
namespace ms = vorla::macos_standin;
using Calls = std::vector<std::vector<std::string>>;

// Backups here are built as text, not through save_proxy_backup, so that a test can cut or alter
// them before the restore reads them.
class Restore : public SimulatedMac {
 protected:
  fs::path backup() const { return proxy_backup_path(data()); }
  void write_backup(const std::string& text) const {
    fs::create_directories(backup().parent_path());
    write_file(backup(), text);
  }
  // Gives one element of the "macos" list in the program's own format: it renders a backup holding
  // just this service and cuts out the text from the brace after "[" to the brace before the last
  // "]". The secure web proxy is fixed as off with no server, so a restore is expected to switch
  // that kind off.
  static std::string service(const std::string& name, bool web_on, const std::string& web_server,
                             const std::string& web_port, bool socks_on = false,
                             const std::string& socks_server = "",
                             const std::string& socks_port = "") {
    MacService s{name, web_on, web_server, web_port,     false,
                 "",   "",     socks_on,   socks_server, socks_port};
    ProxyBackup b;
    b.macos = {s};
    const std::string whole = render_proxy_backup(b);
    const auto start = whole.find("[{") + 1;
    return whole.substr(start, whole.rfind("}]") + 1 - start);
  }
  // Writes just the platform and macos keys. The reader accepts a file without the linux and
  // windows keys, so their absence is not damage.
  static std::string file_of(const std::string& platform, const std::vector<std::string>& list) {
    std::string text = R"({"platform":")" + platform + R"(","macos":[)";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? "," : "") + list[i];
    return text + "]}";
  }
};

TEST_F(Restore, AppliesTheRecordedKindsAndDeletesTheFile) {
  struct Row {
    const char* name;
    std::string file;
    Calls calls;
  };
  // The calls are compared whole and in order: web, secure web, SOCKS. A kind recorded as on with
  // both server and port takes two calls, the address and then the state "on"; any other kind
  // takes a single "off". The third row therefore expects four calls, not three.
  const Row rows[] = {
      {"another platform is applied all the same",
       file_of("windows", {service("Wi-Fi", true, "10.0.0.2", "3128")}),
       {{"-setwebproxy", "Wi-Fi", "10.0.0.2", "3128"},
        {"-setwebproxystate", "Wi-Fi", "on"},
        {"-setsecurewebproxystate", "Wi-Fi", "off"},
        {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}},
      {"enabled with an empty server or port is switched off",
       file_of("macos", {service("Wi-Fi", true, "", "3128", true, "10.0.0.2", "")}),
       {{"-setwebproxystate", "Wi-Fi", "off"},
        {"-setsecurewebproxystate", "Wi-Fi", "off"},
        {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}},
      {"an enabled SOCKS proxy",
       file_of("macos", {service("Wi-Fi", false, "", "", true, "10.0.0.2", "1080")}),
       {{"-setwebproxystate", "Wi-Fi", "off"},
        {"-setsecurewebproxystate", "Wi-Fi", "off"},
        {"-setsocksfirewallproxy", "Wi-Fi", "10.0.0.2", "1080"},
        {"-setsocksfirewallproxystate", "Wi-Fi", "on"}}},
      {"empty list", file_of("macos", {}), {}},
      {"no macos key", R"({"platform":"macos","linux":null})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Written anew for each row, because a successful restore deletes the file.
    write_backup(row.file);
    (void)take_calls();
    auto restored = restore_system_proxy(data());
    ASSERT_TRUE(restored.ok()) << restored.error();
    EXPECT_EQ(take_calls(), row.calls);
    EXPECT_FALSE(fs::exists(backup()));
  }
  // The rows share one simulated Mac. The third row set this SOCKS proxy, and the two rows after
  // it record no services, so they must leave it standing.
  EXPECT_EQ(mac().services[0].socks, proxy("10.0.0.2", 1080));
}

TEST_F(Restore, NoBackupIsNothingToRestore) {
  ASSERT_TRUE(restore_system_proxy(data()).ok());
  EXPECT_TRUE(take_calls().empty());
  // The restore must not create the data folder as a side effect either.
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Restore, FailingRunStopsThereAndKeepsTheFileForTheNextTry) {
  const std::string file =
      file_of("macos", {service("Wi-Fi", true, "10.0.0.2", "3128"),
                        service("Bluetooth PAN", true, "10.0.0.3", "3128"),
                        service("Thunderbolt Bridge", true, "10.0.0.4", "3128")});
  write_backup(file);
  // The first setting of the second service's web proxy exits with 4, once. Wi-Fi is done by then,
  // and Thunderbolt Bridge must not be reached.
  plan("networksetup", {"-setwebproxy", "Bluetooth PAN"}, 4, "", "", false, 1);
  auto restored = restore_system_proxy(data());
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "networksetup 退出码 4。设置系统代理需要当前用户权限。");
  EXPECT_EQ(mac().services[0].web, proxy("10.0.0.2", 3128));
  EXPECT_EQ(mac().services[2].web, ms::ProxySetting{});  // not touched
  // The file is kept byte for byte, with no mark of how far the restore got. Repeating Wi-Fi on
  // the next try does no harm, since it sets the same values again.
  EXPECT_EQ(read_file(backup()), file);

  ASSERT_TRUE(restore_system_proxy(data()).ok());  // the whole list again, from the first
  EXPECT_EQ(mac().services[1].web, proxy("10.0.0.3", 3128));
  EXPECT_EQ(mac().services[2].web, proxy("10.0.0.4", 3128));
  EXPECT_FALSE(fs::exists(backup()));
}

// A backup the program did not write whole (cut short, junk, unreadable) still gives back what it
// records, and the client's own proxy never stays where nothing will listen.
TEST_F(Restore, DamagedBackupRestoresWhatItCanAndUnblocksTheNextOne) {
  const std::string whole = file_of("macos", {service("Wi-Fi", true, "10.0.0.2", "3128"),
                                              service("Thunderbolt Bridge", false, "", "")});
  struct Row {
    const char* name;
    std::string file;  // empty: a folder stands at the path
    const char* error_part;
    bool wifi_restored;
  };
  // Cutting 60 bytes off the end stops inside the second service, in the value of secure_port, so
  // Wi-Fi is still a whole element and can be restored. The third row inserts a second platform
  // key right after the opening brace: the file counts as damaged, yet its services are readable.
  const Row rows[] = {
      {"cut short in the second service", whole.substr(0, whole.size() - 60), "line 1, column",
       true},
      {"junk", "\x01\x02 not a backup", "parse error at line 1, column 1", false},
      {"a key twice",
       file_of("macos", {service("Wi-Fi", true, "10.0.0.2", "3128")})
           .insert(1, R"("platform":"x",)"),
       "duplicate field `platform`", true},
      {"unreadable", "", "proxy-backup.json: ", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // The row before leaves a ".damaged" entry and a fresh backup file behind. That file would
    // stand in the way of the folder the last row creates at the same path.
    fs::remove_all(data());
    // The client's own proxy is on everywhere, as after a crash while connected.
    change([](ms::MacState& s) {
      s.services[0].web = s.services[0].socks = proxy("127.0.0.1", 7899);
      s.services[2].secure_web = proxy("localhost", 7899);
      s.services[2].web = proxy("10.0.0.9", 8080);  // a foreign one stays
    });
    if (row.file.empty()) {
      fs::create_directories(backup());
    } else {
      write_backup(row.file);
    }
    auto restored = restore_system_proxy(data());
    // The restore reports the damage even when it could give Wi-Fi its recorded proxy back.
    ASSERT_FALSE(restored.ok());
    EXPECT_NE(restored.error().find(row.error_part), std::string::npos) << restored.error();
    const auto s = mac().services;
    EXPECT_EQ(s[0].web,
              row.wifi_restored ? proxy("10.0.0.2", 3128) : proxy("127.0.0.1", 7899, false));
    EXPECT_FALSE(s[0].socks.enabled);
    EXPECT_FALSE(s[2].secure_web.enabled);
    EXPECT_EQ(s[2].web, proxy("10.0.0.9", 8080));
    // Moved aside, so the next change records a fresh backup.
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_TRUE(fs::exists(backup().string() + ".damaged"));
    // Saving never replaces what stands at the backup path, so a damaged file left there would
    // keep this set from recording a readable backup.
    ASSERT_TRUE(set_system_proxy(data(), 7899).ok());
    EXPECT_TRUE(read_proxy_backup(read_file(backup())).complete);
  }
}

}  // namespace
}  // namespace vorla::desktop
