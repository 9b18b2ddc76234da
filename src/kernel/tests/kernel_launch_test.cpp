// The launch: an own child gets exactly its arguments, folder and descriptors 0 to 2 (a
// descriptor of ours without close-on-exec included), no parent-death signal and no blocked
// signal, and appends to "mihomo.log"; its failures have their sentences. The TUN road against a
// scripted helper: "Hello" twice, the install when the helper is missing or stale, every kind of
// "StartTun" answer, and the pid recorded.
#include "desktop/kernel/kernel_launch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "fake_helper.hpp"
#include "kernel_rig.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using testing::answer_with;
using testing::FakeAnswer;
using testing::FakeHelper;
using testing::KernelRig;
using testsupport::read_file;
using testsupport::write_file;

// The "Hello" answer that lets a start go on. The tables below vary it: version 0.1.1 or
// "upgrade_required" set to true counts as not ready.
const std::string kReady = R"({"ok":true,"helper_version":"0.1.2"})";

class Launch : public KernelRig {
 protected:
  // Launches with the rig's own configuration, data folder and site. With `tun` false the result
  // holds an OwnChild, with `tun` true a HelperRun.
  Result<KernelLaunch, std::string> launch(const fs::path& binary, bool tun) {
    auto launched = launch_kernel(binary, paths().config, data(), tun, site());
    // A failure holds no launch, so only a success is handed to the rig.
    if (launched) track(launched.value());
    return launched;
  }
  // Waits for the own child to end; its exit code.
  static int reap(const KernelLaunch& launch) {
    // std::get throws for a HelperRun, so this is only for launches made with `tun` false. The
    // call blocks until the child has ended.
    int status = 0;
    ::waitpid(static_cast<pid_t>(std::get<OwnChild>(launch).pid), &status, 0);
    // A child ended by a signal has no exit code and reads as -1, which no real code (0 to 255)
    // can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(Launch, OwnChildGetsOnlyItsArgumentsFolderAndStandardStreams) {
  // Text already in the log shows whether the launch appends: a truncating open would lose this
  // line from the comparison below.
  write_file(paths().log, "earlier run\n");
  // A descriptor this process holds without close-on-exec, as a library might open one.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // The child has 0 to 2 in any case, so only a number from 3 up would show as an extra entry in
  // its "fds=" list.
  ASSERT_GE(leaked, 3);
  const fs::path probe = std::string(VORLA_BIN_DIR) + "/vorla-kernel-fd-probe";
  // The descriptor must still be open here and is closed only afterwards; closed earlier, there
  // would be nothing for the child to inherit.
  auto launched = launch(probe, false);
  ::close(leaked);
  ASSERT_TRUE(launched.ok()) << launched.error();
  // Reaping comes before reading the log, since the child's lines are complete only once it has
  // ended.
  EXPECT_EQ(reap(launched.value()), 0);
  // Both output streams land in the one log, after the earlier text. The arguments are joined with
  // "|": -d with the kernel's folder, then -f with the configuration.
  EXPECT_EQ(read_file(paths().log), "earlier run\nfd-probe fds=0,1,2 pdeathsig=0 blocked=0 cwd=" +
                                        paths().dir.string() + " args=-d|" + paths().dir.string() +
                                        "|-f|" + paths().config.string() + "\nfd-probe stderr\n");
  // Rule and global mode leave the TUN road's files alone and write no pid file.
  EXPECT_FALSE(fs::exists(paths().pid_file));
}

TEST_F(Launch, OwnChildFailures) {
  // These two files stand in for remains of a TUN run. A launch with `tun` false must leave both,
  // while ThroughTheHelper expects both gone.
  write_file(paths().tun_stop, "stop");
  write_file(paths().elevate_log, "x");
  auto missing = launch(paths().bin_dir / "absent", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "无法启动内核。No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(paths().tun_stop));
  EXPECT_TRUE(fs::exists(paths().elevate_log));

  // The path has to be free before a folder can take its place; removing a log that does not exist
  // is no error. Opening a folder for writing then fails with error 21.
  fs::remove(paths().log);
  fs::create_directory(paths().log);  // the log cannot be opened
  auto no_log = launch(paths().binary, false);
  ASSERT_FALSE(no_log.ok());
  EXPECT_EQ(no_log.error(), "无法写内核日志。Is a directory (os error 21)");

  testsupport::TempDir other;
  write_file(other / "data", "a file where the data folder should be");
  // Calls launch_kernel directly because the fixture's launch() always passes the rig's data
  // folder, and here a plain file takes that place.
  auto no_dir = launch_kernel(paths().binary, paths().config, other / "data", false, site());
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(no_dir.error().starts_with("无法创建内核目录。")) << no_dir.error();
}

TEST(StartTunOutcome, EachAnswer) {
  using Answer = Result<nlohmann::json, HelperFailure>;
  // Parsing throws on malformed text, so the row for an answer that is not JSON is built as a
  // HelperFailure instead.
  const auto j = [](const char* text) { return Answer(nlohmann::json::parse(text)); };
  const std::string not_ready(kHelperNotReadyText);
  // Expected in two cases: a "policy" refusal naming MissingOfficial, and an "ok" answer whose pid
  // is missing, not an integer or outside 1 to 4294967295. Narrowed to 32 bits unchecked,
  // 4294967296 would become 0 and -3 would become 4294967293.
  const std::string digest = "官方内核校验没有通过。TUN 未启用。网络未改动。";
  struct Row {
    const char* name;
    // The code is weighed before the error: "Geo" under "auth" gives the refusal text, under
    // "policy" the geo sentence.
    Answer answer;
    Result<std::uint32_t, std::string> outcome;
  } rows[] = {
      {"a pid", j(R"({"ok":true,"pid":812})"), 812u},
      {"the largest pid", j(R"({"ok":true,"pid":4294967295})"), 4294967295u},
      {"unreachable", Answer(fail(HelperFailure::unreachable())), fail(not_ready)},
      {"an answer that is not JSON", Answer(fail(HelperFailure{not_ready})), fail(not_ready)},
      {"pid 0", j(R"({"ok":true,"pid":0})"), fail(digest)},
      {"pid too large", j(R"({"ok":true,"pid":4294967296})"), fail(digest)},
      {"negative pid", j(R"({"ok":true,"pid":-3})"), fail(digest)},
      {"pid not an integer", j(R"({"ok":true,"pid":"812"})"), fail(digest)},
      {"no pid", j(R"({"ok":true})"), fail(digest)},
      {"caller refused", j(R"({"ok":false,"code":"auth","error":"Geo"})"),
       fail(std::string(kHelperRefusedText))},
      {"stale authorization", j(R"({"ok":false,"code":"upgrade","error":"x"})"),
       fail(std::string(kHelperUpgradePrompt))},
      {"geo files", j(R"({"ok":false,"code":"policy","error":"Geo"})"),
       fail(std::string("地理库校验没有通过。TUN 未启用。网络未改动。"))},
      {"official kernel", j(R"({"ok":false,"code":"policy","error":"MissingOfficial"})"),
       fail(digest)},
      {"untrusted program", j(R"({"ok":false,"code":"policy","error":"UserBinary"})"),
       fail(std::string("TUN 拒绝了不受信任的程序。网络未改动。"))},
      {"configuration", j(R"({"ok":false,"code":"policy","error":"TunOff"})"),
       fail(std::string("TUN 配置不正确。网络未改动。"))},
      {"spawn failure", j(R"({"ok":false,"code":"spawn","error":"mihomo did not start"})"),
       fail(not_ready)},
      {"code and error not texts", j(R"({"ok":false,"code":1,"error":["Geo"]})"), fail(not_ready)},
      {"ok not a boolean", j(R"({"ok":"true","pid":5})"), fail(not_ready)},
      {"not an object", j(R"([1,2])"), fail(not_ready)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto outcome = start_tun_outcome(row.answer);
    // Stops the test on a mismatch, because the branches below read the value or error of both
    // results and need them to be of the same kind.
    ASSERT_EQ(outcome.ok(), row.outcome.ok()) << (outcome ? "" : outcome.error());
    if (outcome) {
      EXPECT_EQ(*outcome, *row.outcome);
    } else {
      EXPECT_EQ(outcome.error(), row.outcome.error());
    }
  }
}

TEST_F(Launch, ThroughTheHelper) {
  // Requests are compared as exact bytes, so key order and the absence of spaces matter. The path
  // is pasted in unescaped and must hold no quote or backslash.
  const std::string start =
      R"({"cmd":"StartTun","config_path":")" + paths().config.string() + R"(","v":1})";
  const std::string hello = R"({"cmd":"Hello","v":1})";
  const auto framed = [](const std::string& body) { return testing::frame(body); };
  struct Row {
    const char* name;
    // One scripted answer per expected request. Unreadable JSON ends the launch as not ready, but
    // an oversized frame counts as no helper and leads on to the install.
    std::vector<FakeAnswer> answers;
    std::vector<std::string> requests;
    Result<std::uint32_t, std::string> outcome;
  } rows[] = {
      {"ready twice, then started",
       {answer_with(kReady), answer_with(kReady), answer_with(R"({"ok":true,"pid":4242})")},
       {framed(hello), framed(hello), framed(start)},
       4242u},
      {"ready once, then not: no install, no start",
       {answer_with(kReady), answer_with(R"({"ok":true,"helper_version":"0.1.1"})")},
       {framed(hello), framed(hello)},
       fail(std::string(kHelperNotReadyText))},
      {"a refusal of the caller",
       {answer_with(R"({"ok":false,"helper_version":"0.1.2","code":"auth"})")},
       {framed(hello)},
       fail(std::string(kHelperRefusedText))},
      {"garbage for an answer",
       {answer_with("not json")},
       {framed(hello)},
       fail(std::string(kHelperNotReadyText))},
      {"an announced frame over the cap",
       {{{{{}, testing::length_prefix(262145)}}, true}},
       {framed(hello)},
       // No helper in effect: the install is tried, and this rig's bundle has no script.
       fail(std::string(kMissingScriptText))},
      {"stale: the install is tried",
       {answer_with(R"({"ok":true,"helper_version":"0.1.2","upgrade_required":true})")},
       {framed(hello)},
       fail(std::string(kMissingScriptText))},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one rig, so each starts from the same files: the pid file written by the
    // first row would otherwise fail the later rows' check that none exists.
    write_file(paths().tun_stop, "stop");
    write_file(paths().elevate_log, "x");
    fs::remove(paths().pid_file);
    // A socket file left by the row before would keep the next helper from binding to the path.
    fs::remove(site().helper_socket);
    FakeHelper helper(site().helper_socket, row.answers);
    ASSERT_TRUE(helper.listening());
    auto launched = launch(paths().binary, true);
    // Compares the whole list, so a missing "Hello" or a "StartTun" sent after a failed check both
    // show.
    EXPECT_EQ(helper.stop(), row.requests);
    // Cleared before the helper is asked, whatever it answers; no own log is opened.
    EXPECT_FALSE(fs::exists(paths().tun_stop));
    EXPECT_FALSE(fs::exists(paths().elevate_log));
    EXPECT_FALSE(fs::exists(paths().log));
    ASSERT_EQ(launched.ok(), row.outcome.ok()) << (launched ? "" : launched.error());
    if (launched) {
      EXPECT_EQ(launch_pid(launched.value()), *row.outcome);
      EXPECT_TRUE(std::holds_alternative<HelperRun>(launched.value()));
      // The record is the bare decimal pid with no newline, "4242" in the first row.
      EXPECT_EQ(read_file(paths().pid_file), std::to_string(*row.outcome));
    } else {
      EXPECT_EQ(launched.error(), row.outcome.error());
      EXPECT_FALSE(fs::exists(paths().pid_file));
    }
  }
}

}  // namespace
}  // namespace vorla::desktop
