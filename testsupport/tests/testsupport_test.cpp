// The shared test support: folders vanish with their owner, and a started child never outlives
// its owner, whatever state it is in.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(TempDir, RemovedWithItsOwnerEvenWhenMadeReadOnly) {
  fs::path kept;
  {
    TempDir dir("testsupport");
    kept = dir.path();
    write_file(dir / "sub/file", "bytes");
    EXPECT_EQ(read_file(dir / "sub/file"), "bytes");
    ::chmod(dir.path().c_str(), 0500);
  }
  EXPECT_FALSE(fs::exists(kept));

  TempDir outer;
  {
    TempDir inner(outer / "made/here", "x");
    EXPECT_EQ(inner.path().parent_path(), outer / "made/here");
    kept = inner.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestProcess, OwnsItsChild) {
  struct Row {
    const char* name;
    std::string script;  // prints "ready" once it is in the state the row is about
    int status;          // after stop(); -1: ended by a signal
  } rows[] = {
      {"ends on its own", "echo ready; exit 3", 3},
      {"ends on SIGTERM", "echo ready; exec sleep 30", -1},
      {"ignores SIGTERM, gets SIGKILL", "trap '' TERM; echo ready; sleep 30", -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = TestProcess::start(
        {.argv = {"/bin/sh", "-c", row.script}, .out = Stream::pipe(), .own_group = true});
    ASSERT_TRUE(p) << p.error();
    std::string buffer;
    ASSERT_EQ(read_line(p->stdout_fd(), buffer, 10s), "ready");
    // A child that ends on its own is waited for first (a stop right after "ready" could beat its
    // exit); stop() then reports the status it ended with.
    if (row.status >= 0) EXPECT_EQ(p->wait_exit(10s), row.status);
    // A child that ignores SIGTERM can only have ended by the SIGKILL after the grace period.
    EXPECT_EQ(p->stop(300ms), row.status);
    EXPECT_FALSE(p->running());
  }
}

TEST(TestProcess, PipesEnvironmentFolderAndStartFailure) {
  TempDir dir;
  auto p = TestProcess::start({.argv = {"/bin/sh", "-c", "read x; echo \"$x $GREETING $(pwd)\"; echo e >&2"},
                               .env = {{"GREETING", "hi"}},
                               .cwd = dir.path(),
                               .in = Stream::pipe(),
                               .out = Stream::pipe(),
                               .err = Stream::file(dir / "err")});
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(::write(p->stdin_fd(), "ping\n", 5), 5);
  std::string buffer;
  EXPECT_EQ(read_line(p->stdout_fd(), buffer, 10s), "ping hi " + dir.path().string());
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(read_file(dir / "err"), "e\n");
  EXPECT_EQ(read_line(p->stdout_fd(), buffer, 1s), std::nullopt);  // the stream has ended

  auto missing = TestProcess::start({.argv = {(dir / "no-such-program").string()}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vorla::testsupport
