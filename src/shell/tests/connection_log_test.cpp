/*
 * Exercises the connection log, a JSON array kept as connection-log.json in a data folder, through
 * the same functions that append to it, read it and clear it. Appends put the newest entry last;
 * load_connection_log_file returns that stored order, while load_connection_log turns it round
 * into a JSON reply. Each case works in a fresh TempDir, so an entry count reflects only that
 * case's own writes. A file that cannot be read as a whole log counts as an empty one, which is
 * why many checks look at sizes instead of errors.
 */
#include "desktop/shell/connection_log.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// Levels match exactly: "OK" differs by case and " ok" by its blank, so both become "info", as do
// unknown and empty ones.
TEST(ConnectionLogLevel, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"ok", "ok", "ok"},        {"info", "info", "info"},   {"error", "error", "error"},
      {"warn", "warn", "info"},  {"upper OK", "OK", "info"}, {"empty", "", "info"},
      {"padded", " ok", "info"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(connection_log_level(row.in), row.out);
    TempDir dir;
    // The same mapping must hold for an entry that went through the file, not only for the
    // function called directly.
    append_connection_log(dir.path(), row.in, "m");
    auto events = load_connection_log_file(dir.path());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, row.out);
  }
}

TEST(ConnectionLog, AppendTrimsAndWritesCompactJson) {
  TempDir dir;
  // The message has two ASCII blanks in front and an ideographic space (U+3000) behind, so
  // trimming has to cover more than ASCII white space.
  append_connection_log(dir.path(), "ok", "  已连接\u3000");
  auto events = load_connection_log_file(dir.path());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "已连接");
  // The bound is a millisecond time in 2020. A clock value in seconds, about 1.7 billion, would
  // fall far below it.
  EXPECT_GT(events[0].at_ms, 1'600'000'000'000u);
  EXPECT_EQ(read_file(dir / "connection-log.json"),
            "[{\"atMs\":" + std::to_string(events[0].at_ms) +
                ",\"level\":\"ok\",\"message\":\"已连接\"}]");
}

TEST(ConnectionLog, BlankMessageAndMissingFolderWriteNothing) {
  TempDir dir;
  append_connection_log(dir.path(), "info", " \t\u3000 ");
  EXPECT_FALSE(std::filesystem::exists(dir / "connection-log.json"));
  EXPECT_TRUE(note_connection(dir.path(), "   ").is_null());
  EXPECT_FALSE(std::filesystem::exists(dir / "connection-log.json"));

  // Appending does not create the folder, unlike clear_connection_log, which does.
  append_connection_log(dir / "absent", "info", "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST(ConnectionLog, KeepsTheNewest200AndAnswersNewestFirst) {
  TempDir dir;
  // 201 appends are one more than the log keeps, so m0 drops out and m1 to m200 remain.
  for (int i = 0; i < 201; ++i) append_connection_log(dir.path(), "info", "m" + std::to_string(i));
  auto events = load_connection_log_file(dir.path());
  ASSERT_EQ(events.size(), 200u);
  EXPECT_EQ(events.front().message, "m1");
  EXPECT_EQ(events.back().message, "m200");

  auto reply = load_connection_log(dir.path());
  ASSERT_EQ(reply.size(), 200u);
  EXPECT_EQ(reply.front()["message"], "m200");
  EXPECT_EQ(reply.back()["message"], "m1");
  std::vector<std::string> keys;
  for (auto it = reply.front().begin(); it != reply.front().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"atMs", "level", "message"}));
}

TEST(ConnectionLog, ReadingRules) {
  struct Row {
    const char* name;
    std::string content;
    std::size_t entries;
  } rows[] = {
      {"objects", R"([{"atMs":1,"level":"ok","message":"a"},{"atMs":2,"level":"x","message":"b"}])",
       2},
      {"array form entry", R"([[1,"ok","a"]])", 1},
      {"unknown key ignored", R"([{"atMs":1,"level":"ok","message":"a","n":null}])", 1},
      {"entry missing a key", R"([{"atMs":1,"level":"ok"}])", 0},
      {"negative time", R"([{"atMs":-1,"level":"ok","message":"a"}])", 0},
      {"text after the array", R"([] x)", 0},
      {"not json", "[{", 0},
      {"not utf8", "[{\"atMs\":1,\"level\":\"ok\",\"message\":\"\xff\"}]", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "connection-log.json", row.content);
    EXPECT_EQ(load_connection_log_file(dir.path()).size(), row.entries);
  }
}

TEST(ConnectionLog, BrokenFileIsStartedAfresh) {
  TempDir dir;
  // The unreadable content neither blocks the next append nor survives it: the log then holds just
  // the new entry.
  write_file(dir / "connection-log.json", "{broken");
  EXPECT_TRUE(load_connection_log(dir.path()).empty());
  append_connection_log(dir.path(), "error", "失败");
  EXPECT_EQ(load_connection_log_file(dir.path()).size(), 1u);
}

TEST(ConnectionLog, ClearCreatesTheFolderAndLeavesAnEmptyList) {
  TempDir dir;
  const auto data = dir / "new" / "data";
  auto r = clear_connection_log(data);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(read_file(data / "connection-log.json"), "[]");

  // A regular file stands where the folder should be, so creating the folder fails with EEXIST
  // (17), and that system text is the error returned.
  write_file(dir / "file", "x");
  auto bad = clear_connection_log(dir / "file");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "File exists (os error 17)");
}

TEST(ConnectionLog, ConcurrentAppendsLoseNoEntryBelowTheBound) {
  TempDir dir;
  constexpr int kThreads = 8;
  // Staying under the bound matters: above it old entries would drop out by design, and a missing
  // one would prove nothing.
  constexpr int kPerThread = 20;  // 160 < 200
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        append_connection_log(dir.path(), "info", std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  // A reader alongside never sees a torn log: every read is a whole list.
  std::size_t last_seen = 0;
  bool shrank = false;
  for (int k = 0; k < 200; ++k) {
    const std::size_t n = load_connection_log_file(dir.path()).size();
    // Below the bound the log can only grow. A half-written file would read as 0 entries, so a
    // count lower than the one before it reveals a torn read.
    if (n < last_seen) shrank = true;
    last_seen = n;
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(shrank);
  auto events = load_connection_log_file(dir.path());
  // The set removes repeats, so comparing both sizes also catches an entry lost while another was
  // stored twice.
  std::set<std::string> messages;
  for (const auto& e : events) messages.insert(e.message);
  EXPECT_EQ(events.size(), std::size_t{kThreads * kPerThread});
  EXPECT_EQ(messages.size(), std::size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace vorla::desktop
