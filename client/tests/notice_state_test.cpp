/*
 * Covers the stored notice state at three levels: parsing and writing its text, changing it in
 * memory, and the commands that load, change and save it in a data folder. Parsing answers
 * unusable text with an empty state instead of an error, so a command can carry on from there. The
 * command tests each use a temporary folder of their own and read the file back to see what was
 * really saved.
 */
#include "client/notice_state.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "testsupport/temp_dir.hpp"

namespace vorla::notice {
namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// The check covers the shape, four, two and two ASCII digits joined by dashes, and not the
// calendar. That is why month 00 with day 99 passes while 2026-1-5 does not.
TEST(NoticeDay, Table) {
  struct Row {
    const char* name;
    std::string day;
    bool ok;
  } rows[] = {
      {"plain", "2026-12-20", true},
      {"month and day unchecked", "2026-00-99", true},
      {"short parts", "2026-1-5", false},
      {"no dashes", "20261220", false},
      {"slashes", "2026/12/20", false},
      {"full-width digits", "２０２６-12-20", false},
      {"month first with slashes", "12/20/2026", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_day(row.day), row.ok);
  }
}

// One wrong type, an out-of-range count or a duplicate key discards the whole state, including
// lists that were fine. A badly formed day is milder and costs just its own snooze. The array form
// gives the same fields by position. The count limit is 4294967295, so 4294967296 is the first
// value refused.
TEST(NoticeStateFile, ReadingRules) {
  struct Row {
    const char* name;
    std::string text;
    // An empty state is expected both for refused text and for a valid record without lists, as
    // the parser gives no sign of which it was.
    NoticeState want;
  } rows[] = {
      {"full record",
       R"({"v":1,"dismissed":[3,3,1],"snoozes":[{"id":5,"day":"2026-12-20","count":2}]})",
       {{3, 3, 1}, {{5, "2026-12-20", 2}}}},
      {"array forms", R"([1,[4],[[6,"2026-12-20",1]]])", {{4}, {{6, "2026-12-20", 1}}}},
      {"lists missing", R"({"v":1})", {}},
      {"no snoozes key", R"({"v":1,"dismissed":[9]})", {{9}, {}}},
      {"v missing", R"({"dismissed":[9]})", {}},
      {"v 2", R"({"v":2,"dismissed":[9]})", {}},
      {"not json", "nope", {}},
      {"dismissed element 1.5", R"({"v":1,"dismissed":[1.5]})", {}},
      {"count -1", R"({"v":1,"snoozes":[{"id":5,"day":"2026-12-20","count":-1}]})", {}},
      {"count above u32",
       R"({"v":1,"snoozes":[{"id":5,"day":"2026-12-20","count":4294967296}]})",
       {}},
      {"snooze entry missing a key", R"({"v":1,"snoozes":[{"id":5,"day":"2026-12-20"}]})", {}},
      {"invalid day dropped, others kept",
       R"({"v":1,"snoozes":[{"id":5,"day":"12/20/2026","count":1},{"id":6,"day":"2026-12-20","count":1}]})",
       {{}, {{6, "2026-12-20", 1}}}},
      {"duplicate key", R"({"v":1,"dismissed":[1],"dismissed":[2]})", {}},
      {"text after the value", R"({"v":1,"dismissed":[1]}x)", {}},
      {"unknown key ignored", R"({"v":1,"dismissed":[1],"extra":null})", {{1}, {}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_notice_state(row.text), row.want);
  }
}

// The exact text is fixed: two-space indents, keys in the order v, dismissed, snoozes, empty lists
// on one line and no newline at the end.
TEST(NoticeStateFile, WritingLayout) {
  EXPECT_EQ(notice_state_json({}, {}),
            "{\n  \"v\": 1,\n  \"dismissed\": [],\n  \"snoozes\": []\n}");
  EXPECT_EQ(notice_state_json({7, 8}, {{7, "2026-12-20", 1}}),
            "{\n"
            "  \"v\": 1,\n"
            "  \"dismissed\": [\n"
            "    7,\n"
            "    8\n"
            "  ],\n"
            "  \"snoozes\": [\n"
            "    {\n"
            "      \"id\": 7,\n"
            "      \"day\": \"2026-12-20\",\n"
            "      \"count\": 1\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST(NoticeStateOps, Dismiss) {
  // Notice 7 has snoozes on two days, and dismissing it must remove both while leaving the one for
  // 8.
  NoticeState s{{1, 2}, {{7, "2026-12-19", 1}, {8, "2026-12-20", 1}, {7, "2026-12-20", 3}}};
  apply_dismiss(s, 7);
  EXPECT_EQ(s, (NoticeState{{1, 2, 7}, {{8, "2026-12-20", 1}}}));
  apply_dismiss(s, 1);  // already there: stays in place
  EXPECT_EQ(s.dismissed, (std::vector<std::int64_t>{1, 2, 7}));

  // The dismissed list holds at most 400 ids. Here it is filled with 0 to 399, so adding 1000
  // pushes out 0, the oldest, from the front.
  NoticeState full;
  for (std::int64_t i = 0; i < 400; ++i) full.dismissed.push_back(i);
  apply_dismiss(full, 1000);
  ASSERT_EQ(full.dismissed.size(), 400u);
  EXPECT_EQ(full.dismissed.front(), 1);
  EXPECT_EQ(full.dismissed.back(), 1000);
}

TEST(NoticeStateOps, SnoozeAndReplay) {
  NoticeState s{{}, {{1, "2026-12-19", 1}, {2, "2026-12-19", 5}}};
  // Snoozing also clears entries from other days, so both snoozes of the 19th disappear and one
  // entry with count 1 remains.
  apply_snooze(s, 3, "2026-12-20");
  EXPECT_EQ(s.snoozes, (std::vector<NoticeSnooze>{{3, "2026-12-20", 1}}));
  apply_snooze(s, 3, "2026-12-20");
  EXPECT_EQ(s.snoozes[0].count, 2u);

  // At the largest value the count stays put. Wrapping round to 0 would make a much-snoozed notice
  // look as if it had not been snoozed.
  s.snoozes[0].count = std::numeric_limits<std::uint32_t>::max();
  apply_snooze(s, 3, "2026-12-20");
  EXPECT_EQ(s.snoozes[0].count, std::numeric_limits<std::uint32_t>::max());

  // Snoozing a dismissed notice changes nothing at all, and even the entry from another day is
  // left in place.
  NoticeState dismissed{{4}, {{1, "2026-12-19", 1}}};
  apply_snooze(dismissed, 4, "2026-12-20");
  EXPECT_EQ(dismissed, (NoticeState{{4}, {{1, "2026-12-19", 1}}}));

  // A replay raises a count of 1 to 2 and goes no further. The result tells whether anything
  // changed, so it is false for a count already at 2, another day or an unknown id.
  NoticeState r{{}, {{5, "2026-12-20", 1}, {6, "2026-12-20", 2}}};
  EXPECT_TRUE(apply_replay(r, 5, "2026-12-20"));
  EXPECT_EQ(r.snoozes[0].count, 2u);
  EXPECT_FALSE(apply_replay(r, 5, "2026-12-20"));
  EXPECT_FALSE(apply_replay(r, 6, "2026-12-20"));
  EXPECT_FALSE(apply_replay(r, 5, "2026-12-21"));
  EXPECT_FALSE(apply_replay(r, 9, "2026-12-20"));
}

TEST(NoticeCommands, DismissCreatesTheFolderAndTheFile) {
  TempDir dir;
  // The folder does not exist yet, so the command has to create it before it can write.
  const auto data = dir / "data";
  ASSERT_TRUE(dismiss_notice(data, 7).ok());
  EXPECT_EQ(read_file(data / "notice-state.json"),
            "{\n  \"v\": 1,\n  \"dismissed\": [\n    7\n  ],\n  \"snoozes\": []\n}");
  EXPECT_EQ(load_notice_state(data), (NoticeState{{7}, {}}));
}

TEST(NoticeCommands, BrokenFileStartsAfresh) {
  TempDir dir;
  // Version 2 is refused and read as an empty state, so the next write replaces the file and ids 1
  // and 2 are gone.
  write_file(dir / "notice-state.json", R"({"v":2,"dismissed":[1,2]})");
  ASSERT_TRUE(dismiss_notice(dir.path(), 9).ok());
  EXPECT_EQ(load_notice_state(dir.path()), (NoticeState{{9}, {}}));
}

TEST(NoticeCommands, InvalidDayTouchesNothing) {
  TempDir dir;
  const auto data = dir / "data";
  // Both commands share one signature, so a loop over function pointers covers them.
  for (auto* body : {&snooze_notice, &note_notice_replay}) {
    auto r = (*body)(data, 1, "2026-1-5");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "日期无效。");
  }
  // The missing folder shows that the day is checked before anything is created on disk.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(NoticeCommands, SnoozeThenReplayWritesOnlyWhenRaised) {
  TempDir dir;
  ASSERT_TRUE(snooze_notice(dir.path(), 3, "2026-12-20").ok());
  ASSERT_TRUE(note_notice_replay(dir.path(), 3, "2026-12-20").ok());
  EXPECT_EQ(load_notice_state(dir.path()).snoozes,
            (std::vector<NoticeSnooze>{{3, "2026-12-20", 2}}));

  std::filesystem::remove(dir / "notice-state.json");
  // No matching entry (the file is gone): nothing is written.
  ASSERT_TRUE(note_notice_replay(dir.path(), 3, "2026-12-20").ok());
  // The call above still succeeds, so having no entry to raise is not an error for the caller.
  EXPECT_FALSE(std::filesystem::exists(dir / "notice-state.json"));
}

TEST(NoticeCommands, WriteFailureIsTheIoText) {
  TempDir dir;
  // A plain file occupies the folder's path, so creating the folder fails. The system's own text
  // is passed on, with 17 being EEXIST on Linux.
  write_file(dir / "data", "a file where the folder should be");
  auto r = dismiss_notice(dir / "data", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace vorla::notice
