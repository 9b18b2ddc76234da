/*
 * Tests how traffic records are read from a server answer, grouped into local days and joined
 * across pages. read_traffic_log yields a TrafficLog with the records and figures about them;
 * traffic_rows takes such records with a UTC offset and the current time and builds the daily
 * rows, and the payload and dump functions print the log. needs_more_pages and merge_traffic_page
 * are the two decisions of a paging loop. An absent count stays distinct from zero throughout, and
 * sums at the limits of 64-bit integers must not wrap.
 */
#include "client/traffic.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vorla::traffic {
namespace {

using nlohmann::json;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ReadByteCount, Table) {
  struct Row {
    const char* name;
    json value;
    std::optional<std::uint64_t> want;
  };
  // Text may carry spaces and a plus sign, but it must be a whole number that fits 64 bits:
  // 18446744073709551616 is 2^64, one more than the largest value.
  const Row rows[] = {
      {"integer", 5, 5u},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
      {"spaced plus text", " +42 ", 42u},
      {"negative text", "-1", std::nullopt},
      {"fraction text", "4.5", std::nullopt},
      {"fraction", 4.5, std::nullopt},
      {"negative", -1, std::nullopt},
      {"lone plus", "+", std::nullopt},
      {"overflowing text", "18446744073709551616", std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_byte_count(row.value), row.want);
  }
}

TEST(ReadTrafficLog, Shapes) {
  const json records = json::array({{{"u", 1}, {"d", 2}, {"record_at", 1700000000}}});
  struct Row {
    const char* name;
    json answer;
    std::optional<std::int64_t> total;
    bool paged;
  };
  // One paging field is enough to mark the log as paged, beside the records or on the level above,
  // even when no total is known. The total may also be a number written as text.
  const Row rows[] = {
      {"bare array", records, std::nullopt, false},
      {"data list", {{"data", records}}, std::nullopt, false},
      {"paged data", {{"data", {{"data", records}, {"total", 120}, {"current_page", 1}}}}, 120, true},
      {"top-level total text", {{"data", records}, {"total", " 7 "}}, 7, true},
      {"per_page only", {{"data", records}, {"per_page", 50}}, std::nullopt, true},
      {"inner current_page only", {{"data", {{"data", records}, {"current_page", 2}}}}, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto log = read_traffic_log(200, row.answer);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->raw, 1u);
    EXPECT_EQ(log->total, row.total);
    EXPECT_EQ(log->paged, row.paged);
  }
  for (const json& bad : {json{{"data", json::object()}}, json{{"data", 5}}, json("x")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(client_error_message(read_traffic_log(200, bad).error()).message, "原文：HTTP 200：响应没有流量记录");
  }
}

TEST(ReadTrafficLog, RecordsAndFigures) {
  // The list has seven entries. The five objects count as raw, the string and the bare 7 do not.
  // Two of the five have a readable time, which leaves three undated.
  const json answer = {{"data",
                        {{{"u", "5"}, {"record_at", 1700000000000LL}},
                         {{"d", 3}, {"record_at", " 1600000000 "}},
                         {{"u", 1}, {"record_at", "soon"}},
                         {{"u", 1}, {"record_at", 1.5}},
                         {{"u", 1}, {"record_at", 9223372036854775808ULL}},
                         "junk",
                         7}}};
  const auto log = read_traffic_log(200, answer);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->raw, 5u);
  EXPECT_EQ(log->dated, 2u);
  EXPECT_EQ(log->undated, 3u);
  // Both ends are in seconds: the latest record came in as 1700000000000 milliseconds and is
  // divided by 1000. The extremes are found by value, since the later record stands first in the
  // list.
  EXPECT_EQ(log->earliest, 1600000000);
  EXPECT_EQ(log->latest, 1700000000);
  EXPECT_EQ(log->records[0].upload, 5u);
  EXPECT_EQ(log->records[0].download, std::nullopt);
  // An unknown total is printed as -1, here and in the payload, so the field stays a number.
  EXPECT_EQ(traffic_dump_line(*log, 0),
            "traffic raw=5 dated=2 undated=3 earliest=1600000000 latest=1700000000 paged=false total=-1 ui=0");
  EXPECT_EQ(traffic_payload(*log, nlohmann::ordered_json::array()).dump(),
            R"({"rows":[],"rawCount":5,"earliest":1600000000,"latest":1700000000,"paged":false,"total":-1})");
  // A failure gives the same keys as a success, with zeros and no rows, so a reader needs no
  // second shape.
  EXPECT_EQ(traffic_failure_payload().dump(),
            R"({"rows":[],"rawCount":0,"earliest":0,"latest":0,"paged":false,"total":-1})");
}

TEST(LocalDay, FloorAndOverflow) {
  struct Row {
    const char* name;
    std::int64_t time, offset;
    std::optional<std::int64_t> want;
  };
  // The day is (time + offset) / 86400, rounded down. 1700000000 + 28800 = 1700028800 gives day
  // 19676, while the same moment in UTC is still day 19675. Division in C++ rounds toward zero and
  // would put -1 on day 0 instead of day -1.
  const Row rows[] = {
      {"east offset", 1700000000, 28800, 19676},
      {"west offset crosses back", 1699920000, -28800, 19674},
      {"negative floors down", -1, 0, -1},
      {"midnight belongs to the new day", 86400, 0, 1},
      {"overflowing sum", kMax, 1, std::nullopt},
      {"underflowing sum", kMin, -1, std::nullopt},
      {"extreme but in range", kMax, 0, kMax / 86400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(local_day(row.time, row.offset), row.want);
  }
}

// Builds a record from upload, download and time, in that order; std::nullopt marks a count the
// server did not send.
TrafficRecord rec(std::optional<std::uint64_t> u, std::optional<std::uint64_t> d, std::int64_t at) {
  return TrafficRecord{u, d, at};
}

TEST(TrafficRows, DayBuckets) {
  const std::int64_t now = 1700000000;  // 2023-11-14 22:13:20 UTC
  struct Row {
    const char* name;
    std::vector<TrafficRecord> records;
    std::int64_t offset;
    std::int64_t now;
    std::string want;
  };
  // recordAt is the start of the local day expressed in UTC: for the first row 19676 * 86400 -
  // 28800 = 1699977600. With offset 0, now lies on day 19675, so the seven days run from 19669 to
  // 19675 and a record from seven days before is left out. The last rows push now, the record's
  // day or the day's start beyond 64 bits, which gives no row instead of a wrapped date.
  const Row rows[] = {
      {"east offset start of day", {rec(1, 2, 1700000000)}, 28800, now,
       R"([{"recordAt":1699977600,"uploadBytes":1,"downloadBytes":2}])"},
      {"sums per day, absent stays absent", {rec(5, std::nullopt, now), rec(std::nullopt, std::nullopt, now - 10)}, 0,
       now, R"([{"recordAt":1699920000,"uploadBytes":5,"downloadBytes":null}])"},
      {"no sums gives no row", {rec(std::nullopt, std::nullopt, now)}, 0, now, "[]"},
      {"sum saturates", {rec(std::numeric_limits<std::uint64_t>::max(), 0, now), rec(9, 0, now)}, 0, now,
       R"([{"recordAt":1699920000,"uploadBytes":18446744073709551615,"downloadBytes":0}])"},
      {"newest first, seven days only",
       {rec(1, 1, now - 6 * 86400), rec(2, 2, now), rec(3, 3, now - 7 * 86400), rec(4, 4, now - 86400)}, 0, now,
       R"([{"recordAt":1699920000,"uploadBytes":2,"downloadBytes":2},)"
       R"({"recordAt":1699833600,"uploadBytes":4,"downloadBytes":4},)"
       R"({"recordAt":1699401600,"uploadBytes":1,"downloadBytes":1}])"},
      {"west offset moves the record to the day before", {rec(1, 0, 1699950000)}, -36000, now,
       R"([{"recordAt":1699869600,"uploadBytes":1,"downloadBytes":0}])"},
      {"undated ignored", {rec(1, 1, 0)}, 0, now, "[]"},
      {"now overflowing gives no rows", {rec(1, 1, now)}, kMax, kMax, "[]"},
      {"record overflowing gets no day", {rec(1, 1, 9000000000000000LL)}, kMax - 1000, 0, "[]"},
      {"day start out of range gives no row", {rec(1, 1, 1)}, kMin + 1, 1, "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(traffic_rows(row.records, row.offset, row.now).dump(), row.want);
  }
}

TEST(TrafficPaging, MoreAndMerge) {
  TrafficLog first;
  first.records = {rec(1, 1, 1), rec(2, 2, 2)};
  // The log is not marked as paged, so no further page is asked for. Once it is, two records
  // against a total of 120 call for more, and against a total of 2 they do not.
  EXPECT_FALSE(needs_more_pages(first));
  first.paged = true;
  first.total = 120;
  EXPECT_TRUE(needs_more_pages(first));
  first.total = 2;
  EXPECT_FALSE(needs_more_pages(first));

  std::vector<TrafficRecord> collected = first.records;
  EXPECT_FALSE(merge_traffic_page(collected, {}));
  // The result tells whether the page brought something new. A server that repeats its last page,
  // even in another order, thus gives false, and the collected records stay as they were.
  EXPECT_FALSE(merge_traffic_page(collected, {rec(2, 2, 2), rec(1, 1, 1)}));
  EXPECT_EQ(collected.size(), 2u);
  // Presence matters: an absent count is not a zero.
  EXPECT_TRUE(merge_traffic_page(collected, {rec(1, 1, 1), rec(std::nullopt, 1, 1)}));
  // One new record is enough for the page to be appended whole: the repeated (1, 1, 1) goes in
  // too, so 2 + 2 = 4.
  EXPECT_EQ(collected.size(), 4u);
  EXPECT_EQ(traffic_page_query(2), "current=2&page_size=50");
}

TEST(TrafficDump, EnvValues) {
  struct Row {
    const char* value;
    bool want;
  };
  // "true" matches in any letter case, but spaces are not trimmed. The null pointer is what getenv
  // returns for a variable that is not set.
  const Row rows[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"yes", false},
                      {" 1", false}, {"", false}, {nullptr, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(traffic_dump_enabled(row.value), row.want);
  }
}

}  // namespace
}  // namespace vorla::traffic
