/*
 * Runs write_private_file and ensure_data_dir against real files in a temporary folder that each
 * test makes for itself. The writer tests put something at the target, or at the target's name
 * plus ".tmp", call the writer and then check content, mode and leftovers, so they depend on that
 * temporary name. One test has several threads replace a file while another thread keeps reading
 * it.
 */
#include "client/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.hpp"

namespace vorla {
namespace {

using testsupport::mode_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(WritePrivateFile, WritesWithMode0600EvenOverAWiderFile) {
  TempDir dir;
  const auto target = dir / "session.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  // A mode passed to open takes effect only when the file is created, so a leftover with wider
  // rights would hand them on to the target if it were simply reused.
  write_file(dir / "session.json.tmp", "stale");
  ::chmod((dir / "session.json.tmp").c_str(), 0666);

  ASSERT_TRUE(write_private_file(target, "new content").ok());
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json.tmp"));
}

TEST(WritePrivateFile, RefusesASymlinkedTemporaryName) {
  TempDir dir;
  const auto target = dir / "session.json";
  write_file(target, "old");
  write_file(dir / "elsewhere", "untouched");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "session.json.tmp");

  auto result = write_private_file(target, "new");
  ASSERT_FALSE(result.ok());
  // Only the form of the text is compared, which leaves the error number open.
  EXPECT_NE(result.error().find("(os error "), std::string::npos);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
}

TEST(WritePrivateFile, FailureKeepsTheOldContent) {
  TempDir dir;
  const auto target = dir / "f.json";
  write_file(target, "old");
  // A folder in the temporary file's place makes the open fail, also for root.
  std::filesystem::create_directory(dir / "f.json.tmp");
  auto result = write_private_file(target, "new");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(target), "old");
}

TEST(WritePrivateFile, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  const auto target = dir / "f.json";
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::string> payloads;
  // Each writer has its own letter and length, from 20000 a's to 26979 h's, so a mixture or a
  // cut-off copy equals no payload.
  for (int t = 0; t < kThreads; ++t)
    payloads.push_back(std::string(20000 + t * 997, char('a' + t)));

  std::atomic<bool> torn{false};
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = read_file(target);
      if (seen.empty()) continue;  // not written yet
      bool whole = false;
      for (const auto& p : payloads) whole = whole || seen == p;
      if (!whole) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        if (!write_private_file(target, payloads[t]).ok()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  // Set only once the writers are joined, so the reader keeps checking until all 320 writes are
  // over.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(torn);
}

TEST(EnsureDataDir, CreatesParentsAndTheFolderWith0700) {
  TempDir dir;
  const auto data = dir / "Library/Application Support/net.vorlane.client";
  ASSERT_TRUE(ensure_data_dir(data).ok());
  // The mask drops bits such as set-group-ID, which a new folder can inherit from its parent.
  EXPECT_EQ(mode_of(data) & 0777u, 0700u);
  EXPECT_TRUE(ensure_data_dir(data).ok());  // an existing folder is fine
  write_file(dir / "plain", "x");
  auto over_file = ensure_data_dir(dir / "plain");
  ASSERT_FALSE(over_file.ok());
  EXPECT_EQ(over_file.error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace vorla
