// stat -f on /dev/console and other files, and launchctl bootout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tools_fixture.hpp"

namespace vorla::macos_standin {
namespace {

using testing::ToolsFolder;

// Changing the state between runs must change the next answer, so the tool has to take the owner
// of /dev/console from the simulated state and not from the real device of this machine.
TEST_F(ToolsFolder, StatGivesTheConsoleUserOfTheSimulatedMac) {
  auto r = run("stat", {"-f", "%u %g", "/dev/console"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "501 20\n");
  ASSERT_TRUE(state().set_console_user(ConsoleUser{0, 0}).ok());
  EXPECT_EQ(run("stat", {"-f", "%u %g", "/dev/console"}).out, "0 0\n");
  ASSERT_TRUE(state().set_console_user(ConsoleUser{65534, 65533}).ok());
  // With -n the output ends without a newline, which is why the expected text has none; %N prints
  // the path that was given.
  EXPECT_EQ(run("stat", {"-n", "-f", "%u:%g %N", "/dev/console"}).out, "65534:65533 /dev/console");
}

TEST_F(ToolsFolder, StatReadsOtherFilesFromThisMachine) {
  const auto file = dir() / "f";
  // The temporary stream closes at the end of this statement, so all five bytes are on disk before
  // either stat looks at them.
  std::ofstream(file) << "12345";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  auto r = run("stat", {"-f", "%u %g %z %%", file.string()});
  // User and group come from the real stat call, so the test holds for whoever runs it. Only the
  // size, 5, is fixed, and %% prints as a single percent sign.
  EXPECT_EQ(r.out, std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " 5 %\n");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  const Row rows[] = {
      {"missing file", {"-f", "%u", (dir() / "gone").string()}, 1,
       "stat: " + (dir() / "gone").string() + ": stat: No such file or directory\n"},
      {"bad directive", {"-f", "%Q", file.string()}, 1, "stat: %Q: bad format\n"},
      {"no format value", {"-f"}, 1, "option requires an argument -- f"},
      {"illegal option", {"-Z", file.string()}, 1, "illegal option -- Z"},
      {"default output", {file.string()}, 1, "stat (stand-in): only -f FORMAT is simulated"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r = run("stat", row.args);
    EXPECT_EQ(r.status, row.status);
    EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
  }
}

TEST_F(ToolsFolder, LaunchctlBootsOutLoadedJobs) {
  const std::string job = "system/net.vorlane.client.tunhelper";
  change([&](MacState& s) { s.launchd_jobs = {job, "system/other"}; });
  const auto plist = dir() / "job.plist";
  // The label inside the file, not the file name job.plist, picks the job: domain "system" plus
  // label "other" gives "system/other".
  std::ofstream(plist) << "<dict>\n\t<key>Label</key>\n\t<string>other</string>\n</dict>\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_part;
    std::vector<std::string> left;
  };
  // The rows share one state and must stay in this order. The first unloads the job, so the same
  // command then fails with 3; the fourth unloads "system/other", so the list stays empty from
  // there on.
  const Row rows[] = {
      {"service target", {"bootout", job}, 0, "", {"system/other"}},
      {"not loaded", {"bootout", job}, 3, "Boot-out failed: 3: No such process\n", {"system/other"}},
      {"missing job file", {"bootout", "system", (dir() / "none.plist").string()}, 2,
       "Boot-out failed: 2: No such file or directory\n", {"system/other"}},
      {"domain and job file", {"bootout", "system", plist.string()}, 0, "", {}},
      {"bad target", {"bootout", "nowhere/x"}, 64, "Unrecognized target specifier.", {}},
      {"no target", {"bootout"}, 64, "Usage: launchctl bootout", {}},
      {"not simulated", {"bootstrap", "system", plist.string()}, 1, "launchctl (stand-in): ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = run("launchctl", row.args);
    EXPECT_EQ(r.status, row.status);
    // An empty err_part is found at position 0 of any text, so the rows with status 0 do not check
    // stderr here.
    EXPECT_NE(r.err.find(row.err_part), std::string::npos) << r.err;
    EXPECT_EQ(read_state().launchd_jobs, row.left);
  }
  auto r = run("launchctl", {"version"});
  EXPECT_NE(r.out.find("stand-in"), std::string::npos);
}

}  // namespace
}  // namespace vorla::macos_standin
