/*
 * Checks the rules that decide what the root helper may run, read and install. Most tests walk a
 * table of named rows, hand each row to one policy function and compare the outcome as text,
 * because name_of folds a success and a refusal into one string. Where a success also yields a
 * value, the test looks at that value afterwards. The tests that stage or install files work below
 * a temporary root, and the archive and geo tests also read the carried files, so those must be
 * present on disk.
 */
#include "tunhelper/policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "carried/carried_data.hpp"
#include "runtime/sha256_stub.hpp"
#include "test_root.hpp"

namespace vorla::tunhelper::policy {
namespace {

using testing::TestRoot;

// Takes results that carry a value. The value is dropped here, so an "ok" says nothing about what
// was returned and a test that cares must look at the result itself.
template <class T>
std::string name_of(const Result<T, PolicyDeny>& r) {
  return r ? "ok" : to_text(r.error());
}
// The same for a Status, which has no value to carry. Having both overloads lets each table call
// name_of without regard to the return type of the function under test.
std::string name_of(const Status<PolicyDeny>& r) { return r ? "ok" : to_text(r.error()); }

const std::string kKernel = "/L/net.vorlane.client/tunhelper/mihomo";
const std::string kWork = "/L/net.vorlane.client/tun-work";
const std::string kCopy = "/L/net.vorlane.client/tun-work/config.yaml";

TEST(HelperPolicyExec, DecideExec) {
  using Args = std::optional<Argv>;
  using Text = std::optional<std::string>;
  // The optionals keep "not sent" apart from "sent but empty": an absent bin passes, while a bin
  // of two spaces is refused as UserBinary.
  struct Row {
    const char* name;
    Args argv;
    Text bin, script;
    std::string config;
    const char* expected;
  };
  // Contains a space on purpose. The plain row expects this path to pass, so a check for
  // metacharacters in the configuration path must not count a space as one.
  const std::string cfg =
      "/Users/a/Library/Application Support/net.vorlane.client/kernel/config.yaml";
  // Several rows pin the order of the checks as well as the outcome. An argument together with
  // /bin/zsh gives CallerArgv, so argv is judged before bin. The path "/a/cfg.sh", NUL, ".yaml"
  // gives Metacharacters although the part before the NUL ends in .sh, so the NUL is reported
  // first. " /opt/sh " is Shell because white space is trimmed before the name is compared.
  const Row rows[] = {
      {"plain", Args{Argv{}}, {}, {}, cfg, "ok"},
      {"one argument, bin too", Args{Argv{"x"}}, "/bin/zsh", {}, cfg, "CallerArgv"},
      {"bin zsh", {}, "/bin/zsh", {}, cfg, "Shell"},
      {"bin relative", {}, "mihomo", {}, cfg, "Metacharacters"},
      {"bin other app", {}, "/Applications/Other.app/Contents/MacOS/other", {}, cfg, "UserBinary"},
      {"bin .command", {}, "/Applications/x.command", {}, cfg, "UserScript"},
      {"bin white space", {}, "  ", {}, cfg, "UserBinary"},
      {"bin ends /sh after trim", {}, " /opt/sh ", {}, cfg, "Shell"},
      {"script tun-watch", {}, {}, "/Library/tun-watch/run", cfg, "UserScript"},
      {"config empty", {}, {}, {}, "", "Metacharacters"},
      {"config semicolon", {}, {}, {}, "/a;b/config.yaml", "Metacharacters"},
      {"config relative", {}, {}, {}, "kernel/config.yaml", "PathEscape"},
      {"config dot dot", {}, {}, {}, "/a/../config.yaml", "PathEscape"},
      {"config .sh", {}, {}, {}, "/a/config.sh", "UserScript"},
      {"config NUL", {}, {}, {}, std::string("/a/cfg.sh") + '\0' + ".yaml", "Metacharacters"},
      {"bin NUL", {}, std::string("/opt/x") + '\0', {}, cfg, "Metacharacters"},
      {"config in tun-watch", {}, {}, {}, "/a/tun-watch/config.yaml", "UserScript"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = decide_exec(row.argv, row.bin, row.script, row.config, kKernel, kWork, kCopy);
    EXPECT_EQ(name_of(got), row.expected);
    if (got) {
      // The accepted command line is built from the three fixed paths alone. The configuration
      // path the caller sent does not appear in it: the kernel is pointed at the copy in the work
      // folder, so changing the caller's file later has no effect on this command line.
      EXPECT_EQ(*got, (Argv{kKernel, "-d", kWork, "-f", kCopy}));
    }
  }
}

TEST(HelperPolicyExec, ScriptNames) {
  // A bare suffix counts as a script name, with nothing needed in front of the dot.
  EXPECT_TRUE(is_script_name(".sh"));
  EXPECT_TRUE(is_script_name("a\\b.ps1"));
  // Matches through the tun-watch part, whose letter case is ignored. The .SH ending alone would
  // not do it, as the next line shows: the suffix is compared with its case.
  EXPECT_TRUE(is_script_name("/x/TUN-WATCH.SH"));
  EXPECT_FALSE(is_script_name("/x/run.SH"));
  EXPECT_FALSE(is_script_name("/x/sh"));
}

TEST(HelperPolicyConfig, ValidateTunConfig) {
  struct Row {
    const char* name;
    std::string text;
    const char* expected;
  };
  // The script checks look at the raw text, so a phrase inside a YAML comment is enough for
  // UserScript. Enable must be a real boolean: a plain true or one tagged !!bool passes, while 1,
  // yes and a quoted "true" are Config. A proper false is TunOff instead, which keeps "switched
  // off" apart from "malformed". The nesting rows must come back as Config rather than exhaust the
  // stack of a recursive parser.
  const Row rows[] = {
      {"good", "mixed-port: 7899\ntun:\n  enable: true\n  device: utun198\n  stack: mixed\n", "ok"},
      {"flow style", "{tun: {enable: true, device: \"utun198\"}}", "ok"},
      {"tagged bool", "tun:\n  enable: !!bool true\n  device: utun198\n", "ok"},
      {"shebang after blank line", "\n#!/bin/sh\ntun: {enable: true, device: utun198}\n",
       "UserScript"},
      {"comment with do shell script", "# do shell script\ntun: {enable: true, device: utun198}\n",
       "UserScript"},
      {"kill -TERM", "x: kill -TERM 1\ntun: {enable: true, device: utun198}\n", "UserScript"},
      {"not yaml", "tun: [unclosed\n", "Config"},
      {"no tun", "mode: rule\n", "Config"},
      {"top level list", "- tun\n", "Config"},
      {"no enable", "tun:\n  device: utun198\n", "Config"},
      {"enable is number", "tun:\n  enable: 1\n  device: utun198\n", "Config"},
      {"enable quoted", "tun:\n  enable: \"true\"\n  device: utun198\n", "Config"},
      {"enable yes", "tun:\n  enable: yes\n  device: utun198\n", "Config"},
      {"duplicate tun", "tun: {enable: false}\ntun: {enable: true, device: utun198}\n", "Config"},
      {"off", "tun:\n  enable: false\n  device: utun198\n", "TunOff"},
      {"other device", "tun:\n  enable: true\n  device: utun199\n", "Device"},
      {"no device", "tun:\n  enable: true\n", "Device"},
      {"deep nesting",
       "tun: {enable: true, device: utun198}\nx: " + std::string(5000, '[') +
           std::string(5000, ']') + "\n",
       "Config"},
      {"very deep flow", "x: " + std::string(200000, '[') + "\n", "Config"},
      {"very deep block",
       [] {
         // Each "- " opens a sequence inside the previous one, giving 100000 levels without a
         // single bracket. A depth limit that only counted brackets would miss this.
         std::string t = "x: ";
         for (int i = 0; i < 100000; ++i) t += "- ";
         return t + "a\n";
       }(),
       "Config"},
      {"deep mappings",
       [] {
         // Leaves 50000 mappings open, so the depth has to be noticed on the way in, before any
         // closing brace is expected.
         std::string t;
         for (int i = 0; i < 50000; ++i) t += "a: {";
         return t;
       }(),
       "Config"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_of(validate_tun_config(row.text)), row.expected);
  }
}

// The kernel runs as root: a configuration may not open it to others or let it reach files outside
// its work folder, whatever its TUN block says.
TEST(HelperPolicyConfig, KernelStaysConfined) {
  const std::string tun = "tun:\n  enable: true\n  device: utun198\n";
  // Passes by itself, as the first row confirms. A row that appends one key to it and is refused
  // is therefore refused because of that key, not because of the controller or the secret.
  const std::string local = tun + "external-controller: 127.0.0.1:9090\nsecret: s3cr3t\n";
  struct Row {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Row rows[] = {
      {"loopback controller with a secret", local, "ok"},
      {"IPv6 loopback", tun + "external-controller: '[::1]:9090'\nsecret: s\n", "ok"},
      {"no controller at all", tun, "ok"},
      {"controller switched off", tun + "external-controller: ''\n", "ok"},
      {"all interfaces", tun + "external-controller: :9090\nsecret: s\n", "Config"},
      {"any address", tun + "external-controller: 0.0.0.0:9090\nsecret: s\n", "Config"},
      {"LAN address", tun + "external-controller: 192.168.1.2:9090\nsecret: s\n", "Config"},
      {"host name", tun + "external-controller: localhost:9090\nsecret: s\n", "Config"},
      {"no port", tun + "external-controller: 127.0.0.1\nsecret: s\n", "Config"},
      {"not loopback after all", tun + "external-controller: 127.0.0.1.5:9090\nsecret: s\n",
       "Config"},
      {"no secret", tun + "external-controller: 127.0.0.1:9090\n", "Config"},
      {"empty secret", tun + "external-controller: 127.0.0.1:9090\nsecret: ''\n", "Config"},
      {"blank secret", tun + "external-controller: 127.0.0.1:9090\nsecret: '  '\n", "Config"},
      {"web UI from /", local + "external-ui: /\n", "Config"},
      {"web UI switched off", local + "external-ui: ''\n", "ok"},
      {"web UI download", local + "external-ui-url: https://example.invalid/ui.zip\n", "Config"},
      {"web UI name", local + "external-ui-name: dash\n", "Config"},
      {"web UI spelled with _", local + "external_ui: /\n", "Config"},
      {"web UI through a merge key", local + "base: &b\n  external-ui: /\n<<: *b\n", "Config"},
      {"Unix-socket controller", local + "external-controller-unix: /var/run/k.sock\n", "Config"},
      {"TLS controller", local + "external-controller-tls: 127.0.0.1:9443\n", "Config"},
      {"pipe controller", local + "external-controller-pipe: \\\\.\\pipe\\k\n", "Config"},
      {"provider inside the work folder",
       local + "rule-providers:\n  r:\n    type: http\n    url: https://example.invalid/r\n"
               "    path: ./rules/r.yaml\n",
       "ok"},
      {"rule provider absolute",
       local + "rule-providers:\n  r: {type: file, path: /etc/master.passwd}\n", "Config"},
      {"rule provider climbing out",
       local + "rule-providers:\n  r: {type: file, path: ../../etc/master.passwd}\n", "Config"},
      {"proxy provider absolute",
       local + "proxy-providers:\n  p: {type: file, path: /var/root/p.yaml}\n", "Config"},
      {"provider path through a merge key",
       local + "x: &p {path: /etc/hosts}\nproxy-providers:\n  p: {type: file, <<: *p}\n", "Config"},
      {"TLS key file outside",
       local + "tls:\n  certificate: /etc/ssl/c.pem\n  private-key: /etc/ssl/k.pem\n", "Config"},
      {"TLS key inline", local + "tls:\n  certificate: \"-----BEGIN CERTIFICATE-----\\nMIIB\\n\"\n",
       "ok"},
      {"proxy key file outside",
       local + "proxies:\n  - {name: s, type: ssh, server: a, port: 22, private-key: "
               "/var/root/.ssh/id_ed25519}\n",
       "Config"},
      {"WireGuard key is key material",
       local + "proxies:\n  - {name: w, type: wireguard, server: a, port: 1, private-key: "
               "/ab+cd=}\n",
       "ok"},
      {"listener certificate outside",
       local + "listeners:\n  - {name: l, type: trojan, port: 1, certificate: /etc/c.pem}\n",
       "Config"},
      {"NTP client alone", local + "ntp:\n  enable: true\n  server: time.apple.com\n", "ok"},
      {"NTP setting the clock", local + "ntp:\n  enable: true\n  write-to-system: true\n",
       "Config"},
      {"NTP clock key switched off", local + "ntp: {enable: true, write-to-system: false}\n",
       "Config"},
      {"NTP clock key spelled with _", local + "ntp: {write_to_system: true}\n", "Config"},
      {"NTP clock key through a merge key",
       local + "x: &clock {write-to-system: true}\nntp: {<<: *clock, enable: true}\n", "Config"},
      {"NTP clock key left empty", local + "ntp: {write-to-system: }\n", "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_of(validate_tun_config(row.text)), row.expected);
  }
}

// What the desktop program writes for TUN mode passes unchanged.
TEST(HelperPolicyConfig, DesktopProgramsConfigurationIsAccepted) {
  const std::string text = testing::read_file(std::string(VORLA_SOURCE_DIR) +
                                              "/tunhelper/tests/data/desktop_tun_config.yaml");
  // Stops on an empty text, which would otherwise look like a refusal by the policy instead of a
  // problem with the test data.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(name_of(validate_tun_config(text)), "ok");
}

TEST(HelperPolicyPaths, CallerPathForbidden) {
  // The helper's own folder is the exception within Application Support: another program's folder
  // there is forbidden, while the one on the next line is allowed.
  EXPECT_TRUE(caller_path_forbidden("/Library/Application Support/Other/x"));
  EXPECT_FALSE(caller_path_forbidden("/Library/Application Support/net.vorlane.client/tunhelper"));
  // The match is on the leading characters, not on whole path components, so a sibling such as
  // /tmpfoo is forbidden along with /tmp.
  EXPECT_TRUE(caller_path_forbidden("/tmpfoo/x"));
  EXPECT_TRUE(caller_path_forbidden("/home/a/x"));
  EXPECT_TRUE(caller_path_forbidden("/private/var/folders/x"));
  EXPECT_FALSE(caller_path_forbidden("/Applications/V.app"));
}

TEST(HelperPolicyUpgrade, SourceAllowed) {
  const std::string caller = "/Applications/Vorlanix.app/Contents/MacOS/vorlane-client";
  struct Row {
    const char* name;
    std::string source, caller;
    const char* expected;
  };
  // The source has to lie in the same bundle as the calling program, so most rows vary one side
  // and keep the other valid. The home bundle row shows that a matching pair is still refused when
  // it lives below /Users. In the NUL row the text ends in the expected file name, but a C call
  // would stop at the NUL and open Info.plist, hence Metacharacters.
  const Row rows[] = {
      {"inside the bundle",
       "/Applications/Vorlanix.app/Contents/Resources/macos/vorlane-tun-helper", caller, "ok"},
      {"home bundle", "/Users/a/Vorlanix.app/Contents/Resources/macos/vorlane-tun-helper",
       "/Users/a/Vorlanix.app/Contents/MacOS/vorlane-client", "UserBinary"},
      {"script suffix", "/Applications/Vorlanix.app/Contents/Resources/macos/vorlane-tun-helper.sh",
       caller, "Shell"},
      {"interpreter", "/bin/sh", caller, "Shell"},
      {"relative", "Vorlanix.app/Contents/vorlane-tun-helper", caller, "UserBinary"},
      {"dot dot", "/Applications/Vorlanix.app/Contents/../../x/Contents/vorlane-tun-helper", caller,
       "UserBinary"},
      {"other bundle", "/Applications/Other.app/Contents/Resources/vorlane-tun-helper", caller,
       "UserBinary"},
      {"caller not in a bundle", "/Applications/Vorlanix.app/Contents/vorlane-tun-helper",
       "/usr/bin/x", "UserBinary"},
      {"other name", "/Applications/Vorlanix.app/Contents/Resources/helper", caller, "UserBinary"},
      {"NUL",
       std::string("/Applications/Vorlanix.app/Contents/Info.plist") + '\0' + "/vorlane-tun-helper",
       caller, "Metacharacters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(name_of(upgrade_source_allowed(row.source, row.caller)), row.expected);
  }
}

// Builds a manifest that is true for the given bytes, so a test can make a file fail simply by
// writing different content. For "GEOIP" and "GEOSITE" the sizes come out as 5 and 7.
std::string manifest_for(const std::string& geoip, const std::string& geosite) {
  auto entry = [](const char* name, const std::string& bytes) {
    // The name goes into the JSON without escaping, so it must not hold quotes or backslashes.
    return std::string("{\"name\":\"") + name + "\",\"bytes\":" + std::to_string(bytes.size()) +
           ",\"sha256\":\"" + runtime::sha256_hex(runtime::as_bytes(bytes)) +
           "\",\"why\":\"test\"}";
  };
  return "{\"files\":[" + entry("geoip.metadb", geoip) + "," + entry("geosite.dat", geosite) + "]}";
}

TEST(HelperPolicyGeo, StagesOnlyCheckedFiles) {
  TestRoot root("policy-geo");
  const std::string src = root / "src", work = root / "work";
  const std::string manifest = manifest_for("GEOIP", "GEOSITE");
  testing::write_file(src + "/geoip.metadb", "GEOIP");
  // As long as the expected "GEOSITE", 7 bytes, so the size check passes and only the digest can
  // refuse it.
  testing::write_file(src + "/geosite.dat", "GEOSITX");
  // A wrong second file leaves the first staged and refuses.
  EXPECT_EQ(name_of(stage_geo_files_with(manifest, src, work)), "Geo");
  EXPECT_EQ(testing::read_file(work + "/geoip.metadb"), "GEOIP");
  EXPECT_FALSE(std::filesystem::exists(work + "/geosite.dat"));
  testing::write_file(src + "/geosite.dat", "GEOSIT");  // one byte short
  EXPECT_EQ(name_of(stage_geo_files_with(manifest, src, work)), "Geo");
  // The work folder is not emptied between calls, so this run finds geoip.metadb already staged by
  // an earlier one and must still succeed.
  testing::write_file(src + "/geosite.dat", "GEOSITE");
  EXPECT_EQ(name_of(stage_geo_files_with(manifest, src, work)), "ok");
  EXPECT_EQ(testing::read_file(work + "/geosite.dat"), "GEOSITE");
  // An empty list is a refusal, not a success with nothing to do. Otherwise a manifest without
  // entries would let the kernel start with unchecked data.
  EXPECT_EQ(name_of(stage_geo_files_with("{\"files\":[]}", src, work)), "Geo");
  EXPECT_EQ(name_of(stage_geo_files_with("not json", src, work)), "Geo");
}

TEST(HelperPolicyGeo, BuiltInManifestAcceptsTheCarriedFiles) {
  TestRoot root("policy-geo-carried");
  const std::string src = root / "src";
  for (const auto& f : carried::kGeoFiles) {
    std::filesystem::create_directories(src);
    // Without options copy_file reports an error if the target exists, so two carried files may
    // not share a name.
    std::filesystem::copy_file(std::string(f.path), src + "/" + std::string(f.name));
  }
  EXPECT_EQ(name_of(stage_geo_files(src, root / "work")), "ok");
}

TEST(HelperPolicyArchive, OnlyTheOfficialArchiveInstalls) {
  TestRoot root("policy-archive");
  // Lies below the temporary root but ends in the helper's folder names. The rows show that such a
  // destination is accepted and one named "elsewhere" is not, so the test needs no access to the
  // system folder.
  const std::string dest = root / "Library/Application Support/net.vorlane.client/tunhelper";
  const std::string bytes = testing::read_file(std::string(carried::kKernelArchivePath));
  ASSERT_FALSE(bytes.empty());
  auto locked = locked_darwin_archive("arm64");
  ASSERT_TRUE(locked.ok());
  // Pins the locked version. When the carried kernel changes, this name and the ones in the table
  // below have to change with it.
  EXPECT_EQ(locked->name, "mihomo-darwin-arm64-v1.19.33.gz");

  struct Row {
    const char* name;
    std::string asset, dest, bytes;
    const char* expected;
  };
  // The first two rows carry the right bytes, so they are refused for the asset name and the
  // destination alone. The next three offer those same bytes under a name other than the locked
  // one and get Digest, as does the right name with one byte added. Both name and content must
  // match.
  const Row rows[] = {
      {"script name", "mihomo.sh", dest, bytes, "UserScript"},
      {"not helper-owned", "mihomo-darwin-arm64-v1.19.33.gz", root / "elsewhere", bytes,
       "UserBinary"},
      {"compatible", "mihomo-darwin-arm64-compatible-v1.19.33.gz", dest, bytes, "Digest"},
      {"other arch", "mihomo-darwin-amd64-v1.19.33.gz", dest, bytes, "Digest"},
      {"not mihomo", "kernel-darwin-arm64-v1.19.33.gz", dest, bytes, "Digest"},
      {"wrong bytes", "mihomo-darwin-arm64-v1.19.33.gz", dest, bytes + "x", "Digest"},
      {"official", "mihomo-darwin-arm64-v1.19.33.gz", dest, bytes, "ok"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = install_official_archive(row.bytes, row.asset, row.dest);
    EXPECT_EQ(name_of(got), row.expected);
    if (got) {
      // The installed program has a fixed name, without the version or architecture from the
      // archive's name.
      EXPECT_EQ(*got, dest + "/mihomo");
      struct stat st {};
      ASSERT_EQ(::stat(got->c_str(), &st), 0);
      // The mask removes the file type so that just the permission bits are compared. The match is
      // exact: others may run the kernel, but only the owner may write it.
      EXPECT_EQ(st.st_mode & 0777, 0755u);
    }
  }
}

TEST(HelperPolicyDeny, EveryMemberHasItsName) {
  // In the order of kAllPolicyDenies, since the loop pairs them by position. A new member needs
  // its name at the same place here.
  const char* names[] = {"UserBinary",      "UserScript", "Shell",     "Metacharacters",
                         "PathEscape",      "CallerArgv", "CallerPid", "Config",
                         "Device",          "TunOff",     "Digest",    "Geo",
                         "MissingOfficial", "Version"};
  std::size_t i = 0;
  for (PolicyDeny d : kAllPolicyDenies) EXPECT_STREQ(to_text(d), names[i++]);
  // Catches a list of members that is shorter than this table, which the loop alone would let
  // pass.
  EXPECT_EQ(i, std::size(names));
}

}  // namespace
}  // namespace vorla::tunhelper::policy
