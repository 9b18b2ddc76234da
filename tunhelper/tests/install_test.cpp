/*
 * Tests what an installation writes and reads: the saved state, the launchd job file, the bundle's
 * Info.plist and the code hash. The text functions are tested on strings, then perform_install is
 * run on a layout below a temporary root and its files are read back. kStateText is the reference
 * for the state format; the round trip, the parse table and the re-install test all start from it.
 */
#include "tunhelper/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_root.hpp"

namespace vorla::tunhelper::install {
namespace {

using testing::TestRoot;

const char* kStateText = R"({
  "authorized_uid": 501,
  "authorized_gid": 20,
  "helper_version": "0.1.2",
  "protocol": 1,
  "gui_path": "/Applications/Vorlanix.app/Contents/MacOS/vorlane-client",
  "gui_cdhash": "abc",
  "mihomo_pid": 77,
  "last_mihomo_pid": null,
  "gui_pid": null,
  "workdir": "/Library/Application Support/net.vorlane.client/tun-work",
  "device": "utun198"
})";

TEST(HelperInstallState, RoundTripAndFormat) {
  auto s = parse_state(kStateText);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->mihomo_pid, 77u);
  EXPECT_FALSE(s->gui_pid);
  // Compared as a whole text, so the empty pids must be written as null and not left out.
  EXPECT_EQ(render_state(*s), kStateText);  // two-space indent, key order, no final line feed
}

TEST(HelperInstallState, ParseTable) {
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  };
  std::string base = kStateText;
  auto replace = [&](const std::string& from, const std::string& to) {
    // Only the first occurrence is replaced, which suits the strings used here: "20," is first
    // found in the gid. A text that does not occur makes std::string::replace throw, so a row
    // cannot silently test the unchanged base.
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Unknown keys are ignored and the three pid keys may be missing, but workdir is required.
  // 4294967296 is 2^32, one more than the largest 32-bit pid value, and must be refused rather
  // than wrapped to 0. White space may follow the object, other text may not, and even a
  // byte-order mark before it is an error.
  const Row rows[] = {
      {"as written", base, true},
      {"extra key", replace("\"device\"", "\"extra\": [1],\n  \"device\""), true},
      {"missing pid keys",
       replace("  \"mihomo_pid\": 77,\n  \"last_mihomo_pid\": null,\n  \"gui_pid\": null,\n", ""),
       true},
      {"trailing white space", base + "\n\n", true},
      {"no workdir",
       replace("  \"workdir\": \"/Library/Application Support/net.vorlane.client/tun-work\",\n",
               ""),
       false},
      {"uid as text", replace("501", "\"501\""), false},
      {"negative gid", replace("20,", "-20,"), false},
      {"pid as float", replace("77", "7.5"), false},
      {"pid too big", replace("77", "4294967296"), false},
      {"trailing text", base + "x", false},
      {"byte-order mark before the object", "\xEF\xBB\xBF" + base, false},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_state(row.text).ok(), row.ok);
  }
}

TEST(HelperInstallState, StoreReplacesWholeAndLoadReads) {
  TestRoot root("install-state");
  auto s = parse_state(kStateText).value();
  const std::string path = root / "deep/tunhelper-state.json";
  // The folder `deep` does not exist yet; storing creates it.
  ASSERT_TRUE(store_state(path, s).ok());
  s.mihomo_pid.reset();
  s.last_mihomo_pid = 77;
  // The second store goes over an existing file. The loaded state must equal it in full, and the
  // temporary file beside it must be gone.
  ASSERT_TRUE(store_state(path, s).ok());
  auto loaded = load_state(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, s);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // A missing file is an error, not an empty state.
  EXPECT_FALSE(load_state(root / "missing.json").ok());
  // Valid JSON that lacks the other required keys.
  testing::write_file(root / "bad.json", "{\"authorized_uid\": 1}");
  EXPECT_FALSE(load_state(root / "bad.json").ok());
}

TEST(HelperInstallText, PlistString) {
  EXPECT_EQ(
      plist_string("<key>CFBundleIdentifier</key>\n \t<string>  net.vorlane.client \n</string>",
                   "CFBundleIdentifier"),
      "net.vorlane.client");
  // The value is trimmed first, so one made of spaces counts as missing.
  EXPECT_FALSE(plist_string("<key>A</key><string>   </string>", "A"));
  EXPECT_FALSE(plist_string("<key>A</key><true/>", "A"));
  // The first string after the key, whatever the key's own value is.
  EXPECT_EQ(plist_string("<key>A</key><true/><key>B</key><string>b</string>", "A"), "b");
  // Entities are not decoded, so the result is the raw text of the plist.
  EXPECT_EQ(plist_string("<key>A</key><string>a&amp;b</string>", "A"), "a&amp;b");
}

TEST(HelperInstallText, ParseCdhash) {
  // The empty first entry is skipped, the second is trimmed of spaces and the carriage return, and
  // the later ff is ignored. The letters keep their case.
  EXPECT_EQ(parse_cdhash("Executable=/x\nIdentifier=y\nCDHash=\nCDHash= AbC09 \r\nCDHash=ff\n"),
            "AbC09");
  // Not hexadecimal, so there is no hash to return.
  EXPECT_FALSE(parse_cdhash("CDHash=xyz\n"));
  EXPECT_FALSE(parse_cdhash(""));
}

TEST(HelperInstallText, GuiExecutableName) {
  auto plist = [](const std::string& name) {
    return "<key>CFBundleExecutable</key><string>" + name + "</string>";
  };
  const std::string app = "/Applications/Vorlanix.app/Contents/MacOS/";
  struct Row {
    const char* name;
    std::string path, plist;
    bool ok;
  };
  // With no CFBundleExecutable the program must be called vorlane-client; otherwise the name in
  // the plist decides. A matching name is not enough: it may have at most 128 letters, no leading
  // dot and no space, and must not be an interpreter. The last three rows have the right name and
  // fail for their folder alone.
  const Row rows[] = {
      {"default name", app + "vorlane-client", "", true},
      {"default name required", app + "other", "", false},
      {"named", app + "Vorlanix", plist("Vorlanix"), true},
      {"leading dot", app + ".x", plist(".x"), false},
      {"129 letters", app + std::string(129, 'a'), plist(std::string(129, 'a')), false},
      {"128 letters", app + std::string(128, 'a'), plist(std::string(128, 'a')), true},
      {"space", app + "a b", plist("a b"), false},
      {"interpreter", app + "bash", plist("bash"), false},
      {"private tmp", "/private/tmp/V.app/Contents/MacOS/vorlane-client", "", false},
      {"var folders", "/var/folders/x/V.app/Contents/MacOS/vorlane-client", "", false},
      {"not in MacOS", "/Applications/V.app/Contents/vorlane-client", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(gui_path_matches_executable(row.path, row.plist), row.ok);
  }
}

TEST(HelperInstallMode, PerformInstall) {
  TestRoot root("install-perform");
  // The whole tree is built from roots inside the test folder, so the same code runs without
  // touching the system's own folders.
  const Layout layout = Layout::from_roots(root / "Library/Application Support/net.vorlane.client",
                                           root / "run/tun.sock", root / "LaunchDaemons/job.plist");
  const std::string gui = "/Applications/Vorlanix.app/Contents/MacOS/vorlane-client";
  const std::optional<std::string> id = "net.vorlane.client";
  // Each refused call changes one argument of the good call further down, so the error belongs to
  // that argument. Uid 0 is refused here just as the gate refuses root as a peer.
  EXPECT_EQ(perform_install(layout, gui, "", id, "abc", 0, 20).error(), InstallError::Uid);
  EXPECT_EQ(
      perform_install(layout, "/tmp/V.app/Contents/MacOS/vorlane-client", "", id, "abc", 501, 20)
          .error(),
      InstallError::Gui);
  // The identifier must match in full; a longer one that begins with it is refused.
  EXPECT_EQ(
      perform_install(layout, gui, "", std::string("net.vorlane.client.x"), "abc", 501, 20).error(),
      InstallError::Bundle);
  EXPECT_EQ(perform_install(layout, gui, "", id, "xyz", 501, 20).error(), InstallError::Cdhash);

  // A re-install forgets a recorded kernel.
  auto earlier = parse_state(kStateText).value();
  // Leaves pid 77 on record. If the install kept it, a later stop would aim at a process that may
  // no longer be the kernel.
  ASSERT_TRUE(store_state(layout.state_file, earlier).ok());
  // Folders and files get their modes whatever the umask says.
  std::optional<Result<HelperState, InstallError>> installed;
  {
    // A umask of 0 removes nothing, so a folder made with 0777 would stay writable for everyone;
    // the 0755 below must come from the installer itself.
    testing::ScopedUmask mask(0);
    installed = perform_install(layout, gui, "", id, "abc", 501, 20);
  }
  auto& s = *installed;
  ASSERT_TRUE(s.ok());
  // The job file's folder belongs to the list because the installer has to create it here as well.
  for (const auto& folder : {layout.helper_dir, layout.work_dir, root / "LaunchDaemons"}) {
    EXPECT_EQ(testing::mode_of(folder), 0755u) << folder;
  }
  EXPECT_EQ(testing::mode_of(layout.plist), 0644u);
  auto loaded = load_state(layout.state_file).value();
  // The returned state and the one on disk must agree, or the two would describe different
  // installations.
  EXPECT_EQ(loaded, *s);
  EXPECT_FALSE(loaded.mihomo_pid || loaded.last_mihomo_pid || loaded.gui_pid);
  EXPECT_EQ(loaded.workdir, layout.work_dir);
  EXPECT_TRUE(std::filesystem::is_directory(layout.helper_dir));
  EXPECT_TRUE(std::filesystem::is_directory(layout.work_dir));
  EXPECT_EQ(testing::read_file(layout.plist), render_plist(layout.helper_bin));
}

TEST(HelperInstallMode, JobFile) {
  // The path contains the three characters that XML reserves in text. Unescaped, they would make
  // the job file unreadable for launchd.
  const std::string text = render_plist("/L/a&b<c>/vorlane-tun-helper");
  // RunAtLoad and KeepAlive make launchd start the program when the job is loaded and again
  // whenever it ends.
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n<dict>\n"
            "\t<key>Label</key>\n\t<string>net.vorlane.client.tunhelper</string>\n"
            "\t<key>ProgramArguments</key>\n\t<array>\n"
            "\t\t<string>/L/a&amp;b&lt;c&gt;/vorlane-tun-helper</string>\n\t</array>\n"
            "\t<key>RunAtLoad</key>\n\t<true/>\n\t<key>KeepAlive</key>\n\t<true/>\n"
            "\t<key>ProcessType</key>\n\t<string>Interactive</string>\n</dict>\n</plist>\n");
}

// The folder must match from the file system's root: the same tail below /Users/a or /tmp does not
// count, since others may be able to write there. The parent folder does not count either.
TEST(HelperInstallPaths, HelperOwnedAndInfoPlist) {
  EXPECT_TRUE(
      dest_dir_is_helper_owned("/Library/Application Support/net.vorlane.client/tunhelper"));
  EXPECT_FALSE(dest_dir_is_helper_owned(
      "/Users/a/Library/Application Support/net.vorlane.client/tunhelper"));
  EXPECT_FALSE(
      dest_dir_is_helper_owned("/tmp/Library/Application Support/net.vorlane.client/tunhelper"));
  EXPECT_FALSE(dest_dir_is_helper_owned("/Library/Application Support/net.vorlane.client"));
  EXPECT_EQ(info_plist_path("/A/V.app/Contents/MacOS/x"), "/A/V.app/Contents/Info.plist");
  // The function goes up two levels and appends the name, without asking for a bundle: /a/b leads
  // to / and so to /Info.plist. From /a there is no second level, so the result is empty.
  EXPECT_EQ(info_plist_path("/a/b"), "/Info.plist");
  EXPECT_FALSE(info_plist_path("/a"));
}

TEST(HelperInstallPaths, InfoPlistReaderIsCapped) {
  TestRoot root("install-plist");
  testing::write_file(root / "ok.plist", "<key>K</key><string>v</string>");
  // One byte over the cap, the smallest size that must fail.
  testing::write_file(root / "big.plist", std::string(kMaxInfoPlistBytes + 1, 'a'));
  // Looks like the start of a binary plist; the last two bytes are not valid UTF-8, and the reader
  // accepts text only.
  testing::write_file(root / "binary.plist", "bplist00\xff\xfe");
  // The target is the file that reads well under its own name, so only the link can be the reason
  // for the refusal.
  std::filesystem::create_symlink(root / "ok.plist", root / "link.plist");
  ASSERT_EQ(::mkfifo((root / "fifo.plist").c_str(), 0644), 0);
  EXPECT_TRUE(read_info_plist(root / "ok.plist").ok());
  EXPECT_FALSE(read_info_plist(root / "big.plist").ok());
  EXPECT_FALSE(read_info_plist(root / "binary.plist").ok());
  EXPECT_FALSE(read_info_plist(root / "link.plist").ok());
  EXPECT_FALSE(read_info_plist(root / "fifo.plist").ok());  // and does not block
}

}  // namespace
}  // namespace vorla::tunhelper::install
