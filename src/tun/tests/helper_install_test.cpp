// The bundle scripts: which paths are accepted, the install sequence with fake scripts and a fake
// osascript, how tool output becomes the user's message, and the removal's two roads.
#include "desktop/tun/helper_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "desktop/tun/helper_client.hpp"
#include "fake_helper.hpp"
#include "testsupport/temp_dir.hpp"
#include "tun_test_root.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::write_file;

// A bundle "<dir>/<name>" with the desktop executable and the two scripts; returns the executable.
fs::path make_bundle(const fs::path& dir, const std::string& check_gui_body = "exit 0\n") {
  const fs::path contents = dir / "Contents";
  write_file(contents / "MacOS/vorlane-client", "#!/bin/sh\n");
  // The given body runs only when the first argument is --check-gui, and any other call exits 0.
  // The body has to end in a line break so that "fi" starts its own line. A body that does not
  // exit falls through to the final exit 0 and counts as success.
  write_file(contents / "Resources/macos/tun-install.sh",
             "if [ \"$1\" = --check-gui ]; then\n" + check_gui_body + "fi\nexit 0\n");
  write_file(contents / "Resources/macos/tun-uninstall.sh", "exit 0\n");
  return contents / "MacOS/vorlane-client";
}

// The root is a member, and googletest builds a new fixture object for each test, so a bundle laid
// out by one test is not carried over through this object. It must lie outside temporary folders
// because locate_bundle_script refuses such paths, as the rows below show.
class BundleScripts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, which is why root() may dereference the
    // optional path without a check.
    if (!root_.path()) GTEST_SKIP() << "no folder outside temporary and home folders to use";
  }
  const fs::path& root() const { return *root_.path(); }

  // An osascript that records its arguments, prints `err`/`out` and exits with `status`.
  fs::path fake_osascript(const std::string& err, const std::string& out, int status) const {
    const fs::path tool = root() / "tools/osascript";
    // Arguments are recorded one to a line, and ">" truncates the file, so it holds the latest run
    // only. If the file is absent, the tool has not run since the last removal. The texts sit
    // inside single quotes in the script, so neither may contain a single quote; printf '%s'
    // leaves percent signs and backslashes in them alone.
    write_file(tool, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root() / "tools/args").string() +
                         "'\nprintf '%s' '" + err + "' >&2\nprintf '%s' '" + out + "'\nexit " +
                         std::to_string(status) + "\n");
    ::chmod(tool.c_str(), 0755);
    return tool;
  }
  std::string osascript_args() const { return read_file(root() / "tools/args"); }

 private:
  testing::TunTestRoot root_{"bundle-scripts"};
};

TEST_F(BundleScripts, LocatesOnlyAPlainScriptInsideAnAppBundle) {
  struct Row {
    const char* name;
    // A folder row gets a real bundle with both scripts in place, so a refusal there comes from
    // the path and not from a missing script.
    std::string folder;         // the bundle, under the test root ("" for the `absolute` rows)
    std::string absolute = "";  // an executable path outside the test root, not made
    bool found = false;
  };
  const Row rows[] = {
      {"a bundle", "Vorlanix.app", "", true},
      {"a space in the path", "My Apps/Vorlanix.app", "", true},
      {"not UTF-8", "a\xff/Vorlanix.app"},
      {"not an app bundle", "Vorlanix"},
      {"a temporary folder", "",
       "/private/var/folders/xy/T/Vorlanix.app/Contents/MacOS/vorlane-client"},
      {"under /tmp", "", "/tmp/Vorlanix.app/Contents/MacOS/vorlane-client"},
      {"an Application Support folder", "",
       "/Library/Application Support/Vorlanix.app/Contents/MacOS/x"},
      {"a relative path", "", "Vorlanix.app/Contents/MacOS/vorlane-client"},
      {"no Contents folder above", "", "/vorlane-client"},
      {"no executable path", "", ""},
  };
  // The fixed rows are copied to a vector because one more row is added for each forbidden
  // character.
  std::vector<Row> all(std::begin(rows), std::end(rows));
  // Each character a shell or AppleScript would read: tab, line feed, carriage return,
  // ! " $ & ' ( ) * ; < > ? [ \ ] ` { | }.
  const std::string forbidden = "\t\n\r!\"$&'()*;<>?[\\]`{|}";
  // Guards the escapes in the literal: a character lost or merged by a wrong escape would
  // otherwise silently drop a row.
  ASSERT_EQ(forbidden.size(), 22u);
  std::vector<std::string> names;
  for (char c : forbidden) names.push_back("character " + std::to_string(int{c}));
  // A separate loop, because each row keeps a pointer into its name. Adding to the names vector
  // while rows are made could reallocate it and leave earlier pointers dangling.
  for (std::size_t i = 0; i < forbidden.size(); ++i) {
    all.push_back({names[i].c_str(), std::string("a") + forbidden[i] + "b/Vorlanix.app"});
  }
  for (const Row& row : all) {
    SCOPED_TRACE(row.name);
    fs::path exe = row.folder.empty() ? fs::path(row.absolute) : make_bundle(root() / row.folder);
    auto got = locate_bundle_script(exe, kInstallScriptName);
    if (row.found) {
      ASSERT_TRUE(got.ok()) << got.error();
      // The script is found from the executable's place: up from Contents/MacOS to Contents, then
      // down into Resources/macos.
      EXPECT_EQ(got.value(), root() / row.folder / "Contents/Resources/macos/tun-install.sh");
    } else {
      ASSERT_FALSE(got.ok());
      // All refusals share one text, so the caller cannot tell a bad path from an absent script.
      EXPECT_EQ(got.error(), kMissingScriptText);
    }
  }
}

TEST_F(BundleScripts, TheScriptItselfMustBeARegularFile) {
  const fs::path exe = make_bundle(root() / "Vorlanix.app");
  // The rows change only this install script; the uninstall script stays intact for the last
  // check.
  const fs::path script = root() / "Vorlanix.app/Contents/Resources/macos/tun-install.sh";
  const fs::path elsewhere = root() / "elsewhere.sh";
  write_file(elsewhere, "exit 0\n");
  struct Row {
    const char* name;
    void (*make)(const fs::path& script, const fs::path& elsewhere);
  };
  const Row rows[] = {
      {"missing", [](const fs::path& s, const fs::path&) { fs::remove(s); }},
      {"a symbolic link", [](const fs::path& s, const fs::path& e) { fs::create_symlink(e, s); }},
      {"a folder", [](const fs::path& s, const fs::path&) { fs::create_directory(s); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what make_bundle or the previous row left, since creating a link over an existing
    // path would throw. remove_all deletes a link itself and not its target, and "missing" then
    // removes nothing, which is no error.
    fs::remove_all(script);
    row.make(script, elsewhere);
    auto got = locate_bundle_script(exe, kInstallScriptName);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), kMissingScriptText);
  }
  // ".." would let a path leave the bundle it names.
  auto dotted = locate_bundle_script(root() / "x/../Vorlanix.app/Contents/MacOS/vorlane-client",
                                     kUninstallScriptName);
  // The uninstall script is asked for because the loop left a folder at the install script's path,
  // which would be refused for that reason alone.
  ASSERT_FALSE(dotted.ok());
  EXPECT_EQ(dotted.error(), kMissingScriptText);
}

TEST(AdminScript, SourceQuotesThePathForTheShellAndBothTextsForAppleScript) {
  struct Row {
    const char* name;
    std::string script;
    std::string prompt;
    std::string source;
  };
  // The path is quoted twice, for the shell first and then for AppleScript. In the last row the
  // quote in /a'b becomes '\'' for the shell, and its backslash is then doubled to give '\\''. The
  // prompt never reaches the shell, so it gets only the AppleScript escapes.
  const Row rows[] = {
      {"plain", "/Applications/Vorlanix.app/Contents/Resources/macos/tun-install.sh", "授权",
       R"(do shell script "/bin/sh '/Applications/Vorlanix.app/Contents/Resources/macos/tun-install.sh'")"
       R"( with prompt "授权" with administrator privileges)"},
      {"a space", "/My Apps/tun-install.sh", "p",
       R"(do shell script "/bin/sh '/My Apps/tun-install.sh'" with prompt "p" with administrator privileges)"},
      {"quotes and backslashes", "/a'b\\c\"d.sh", "say \"hi\" \\",
       R"(do shell script "/bin/sh '/a'\\''b\\c\"d.sh'" with prompt "say \"hi\" \\")"
       R"( with administrator privileges)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(admin_script_source(row.script, row.prompt), row.source);
  }
}

TEST(AdminScript, CancelAndFirstLine) {
  struct CancelRow {
    const char* text;
    bool cancel;
  };
  // A cancel is recognised by either spelling in any case shown, by the Chinese word or by the
  // code -128 alone. A wrong password and an empty text are ordinary failures, so they get the
  // failure message instead.
  const CancelRow cancels[] = {
      {"0:120: execution error: User canceled. (-128)", true},
      {"CANCELLED by the user", true},
      {"error -128", true},
      {"用户已取消。", true},
      {"0:10: execution error: The administrator user name or password was incorrect. (-60005)",
       false},
      {"", false},
  };
  for (const CancelRow& row : cancels) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_user_cancel(row.text), row.cancel);
  }
  struct LineRow {
    const char* name;
    std::string text;
    std::string line;
  };
  // A non-empty line comes back with one space added, so a caller can append its next sentence
  // directly, while an empty result stays empty and leaves no stray gap. The cut comes before that
  // space: 错 and 179 letters make 180 characters, though they take 182 bytes in UTF-8.
  const LineRow lines[] = {
      {"empty", "", ""},
      {"only blank lines", "\n \r\n\t\n", ""},
      {"first non-empty, trimmed", "\r\n  \n  first reason \r\nsecond\n", "first reason "},
      {"unicode white space trimmed", "\u3000原因\u3000\n", "原因 "},
      {"300 characters cut to 180", std::string(300, 'x'), std::string(180, 'x') + " "},
      {"cut by characters, not bytes", "错" + std::string(200, 'y'),
       "错" + std::string(179, 'y') + " "},
  };
  for (const LineRow& row : lines) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(first_output_line(row.text), row.line);
  }
}

TEST_F(BundleScripts, AdministratorRunsGiveEachModeItsTexts) {
  const fs::path script = root() / "Vorlanix.app/Contents/Resources/macos/tun-uninstall.sh";
  make_bundle(root() / "Vorlanix.app");
  const std::string long_reason(300, 'r');
  struct Row {
    const char* name;
    std::string err, out;
    int status;
    // One tool result is read in two ways: the install text ends by saying the network is
    // unchanged, while the removal text ends with the reason and so keeps its trailing space.
    std::optional<std::string> install, remove;  // none: success
  };
  // Standard error is used before standard output, which serves only when the former is empty. A
  // cancel gives a fixed text and drops the tool's own words.
  const Row rows[] = {
      {"allowed", "", "done", 0, std::nullopt, std::nullopt},
      {"cancelled", "0:99: execution error: User canceled. (-128)", "", 1,
       "没有获得管理员权限，TUN 未启用。网络未改动。",
       "没有获得管理员权限，TUN 权限服务没有移除。"},
      {"failed, standard error first", "0:99: execution error: it broke (3)\n", "out line\n", 1,
       "TUN 提权失败。0:99: execution error: it broke (3) 网络未改动。",
       "TUN 权限服务没有移除。0:99: execution error: it broke (3) "},
      {"failed on standard output only", "", "\n  only out  \n", 1,
       "TUN 提权失败。only out 网络未改动。", "TUN 权限服务没有移除。only out "},
      {"failed without a word", "", "", 1, "TUN 提权失败。网络未改动。", "TUN 权限服务没有移除。"},
      {"a long reason", long_reason, "", 1,
       "TUN 提权失败。" + std::string(180, 'r') + " 网络未改动。",
       "TUN 权限服务没有移除。" + std::string(180, 'r') + " "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path tool = fake_osascript(row.err, row.out, row.status);
    for (AdminScriptMode mode : {AdminScriptMode::Install, AdminScriptMode::Remove}) {
      const auto& want = mode == AdminScriptMode::Install ? row.install : row.remove;
      auto got = run_script_as_admin(tool, script, "请授权", mode);
      if (!want) {
        EXPECT_TRUE(got.ok()) << got.error();
      } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), *want);
      }
    }
    // Read after both modes have run, so it shows the arguments of the Remove run. They are
    // exactly two, -e and the whole source, each followed by the line break the fake prints.
    EXPECT_EQ(osascript_args(), "-e\n" + admin_script_source(script, "请授权") + "\n");
  }
  auto no_tool = run_script_as_admin(root() / "tools/none", script, "p", AdminScriptMode::Remove);
  ASSERT_FALSE(no_tool.ok());
  // A tool that cannot be started is reported apart from one that ran and failed, with the
  // system's error 2 as the reason.
  EXPECT_EQ(no_tool.error(), "无法请求管理员权限。No such file or directory (os error 2)");
}

TEST_F(BundleScripts, InstallChecksAsTheUserBeforeThePrompt) {
  struct Row {
    const char* name;
    std::string check_gui;               // the script's answer to --check-gui
    std::optional<std::string> message;  // none: installed
    bool prompted;
  };
  // The reason passes through the same trimming, so '  组件缺失  ' becomes "组件缺失 " and the closing
  // sentence follows. That sentence is not added twice when the reason already holds it. Any
  // non-zero exit or a signal stops the install, and without a reason the missing-script text
  // stands in.
  const Row rows[] = {
      {"can go ahead", "exit 0\n", std::nullopt, true},
      {"a reason", "echo '  组件缺失  ' >&2; exit 1\n", "组件缺失 网络未改动。", false},
      {"a reason that already says so", "echo '已安装，网络未改动。'; exit 3\n",
       "已安装，网络未改动。", false},
      {"standard error before standard output", "echo from-out; echo from-err >&2; exit 1\n",
       "from-err 网络未改动。", false},
      {"blank lines and returns first", "printf '\\r\\n  \\r\\nreason\\r\\n'; exit 1\n",
       "reason 网络未改动。", false},
      {"no reason", "exit 1\n", std::string(kMissingScriptText), false},
      {"killed", "kill -KILL $$\n", std::string(kMissingScriptText), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path exe = make_bundle(root() / "Vorlanix.app", row.check_gui);
    const fs::path tool = fake_osascript("", "", 0);
    // An earlier row that prompted leaves this file behind, and the check for its existence must
    // speak for this row alone.
    fs::remove(root() / "tools/args");
    auto got = install_helper(InstallSite{exe, tool}, "TUN 需要授权");
    if (row.message) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), *row.message);
    } else {
      EXPECT_TRUE(got.ok()) << got.error();
    }
    EXPECT_EQ(fs::exists(root() / "tools/args"), row.prompted);
  }
  // Without its script the bundle cannot install, and nothing runs.
  const fs::path exe = make_bundle(root() / "Vorlanix.app");
  fs::remove(root() / "Vorlanix.app/Contents/Resources/macos/tun-install.sh");
  auto missing = install_helper(InstallSite{exe, fake_osascript("", "", 0)}, "p");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), kMissingScriptText);
}

TEST_F(BundleScripts, UninstallAsksTheHelperFirstAndFallsBackToTheScript) {
  const fs::path socket = root() / "helper.sock";
  const fs::path exe = make_bundle(root() / "Vorlanix.app");
  // A well-formed answer that says no; it must lead to the script just as an absent helper does.
  const std::string refused = R"({"ok":false,"code":"auth","error":"WrongUid"})";
  struct Row {
    const char* name;
    std::optional<std::string> answer;  // none: no helper
    int osascript_status;
    std::string result;
    bool prompted;
  };
  const Row rows[] = {
      {"the helper removes itself", R"({"ok":true,"code":"uninstall","exit_after":true})", 0,
       std::string(kHelperRemovedText), false},
      {"the helper refuses", refused, 0, std::string(kHelperRemovedText), true},
      {"no helper", std::nullopt, 0, std::string(kHelperRemovedText), true},
      {"no helper, the prompt cancelled", std::nullopt, 1,
       "没有获得管理员权限，TUN 权限服务没有移除。", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<testing::FakeHelper> helper;
    if (row.answer) {
      helper.emplace(socket, std::vector<testing::FakeAnswer>{testing::answer_with(*row.answer)});
    }
    // The text matters as well as the status: -128 is what turns the failure into the cancel
    // message.
    const fs::path tool = fake_osascript(row.osascript_status == 0 ? "" : "User canceled. (-128)",
                                         "", row.osascript_status);
    fs::remove(root() / "tools/args");
    auto got = uninstall_tun_helper(socket, InstallSite{exe, tool});
    // Success and failure both carry a user text, so one expected string serves either outcome.
    EXPECT_EQ(got.ok() ? got.value() : got.error(), row.result);
    EXPECT_EQ(fs::exists(root() / "tools/args"), row.prompted);
    if (helper) {
      // Exactly one request is expected even when the helper refuses: the script takes over
      // without a second try.
      EXPECT_EQ(helper->stop(),
                std::vector<std::string>{testing::frame(uninstall_request().dump())});
    }
    // The helper is ended before its socket path is cleared, so the next row starts with nothing
    // there and "no helper" really finds none.
    helper.reset();
    fs::remove(socket);
  }
  // A program outside a bundle has no script to fall back on.
  auto outside = uninstall_tun_helper(socket, InstallSite{root() / "bin/vorlane-client", "/x"});
  // No helper is left at the socket, so the script road is taken. The missing-script text shows
  // that it stops before trying to start the tool at "/x", which would give the error for a tool
  // that cannot be started.
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), kMissingScriptText);
}

}  // namespace
}  // namespace vorla::desktop
