/*
 * Follows a notice from server JSON to the reply for the page: one entry is mapped, a page of
 * entries is read, pages are collected until a stop rule fires, and the popup and banner are
 * chosen for the reply. The small builders supply valid input, so a test spells out just the
 * fields it varies. Replies are compared as dumped text, which makes key order part of the check
 * as well as the values.
 */
#include "client/notice_board.hpp"

#include <gtest/gtest.h>

namespace vorla::notice {
namespace {

using nlohmann::json;

// The extra keys are merged last, so they can override the defaults as well as add to them. The
// default title is padded so that trimming shows up as "T" in the collected items.
json notice(std::int64_t id, json extra = json::object()) {
  json n = {{"id", id}, {"title", " T "}, {"content", "<p>body</p>"}};
  n.update(extra);
  return n;
}

// Ids run from first_id to first_id + count - 1. The extra keys land beside "data", which is where
// a plain page carries its total.
json page_of(int first_id, int count, json extra = json::object()) {
  json list = json::array();
  for (int i = 0; i < count; ++i) list.push_back(notice(first_id + i));
  json answer = {{"data", list}};
  answer.update(extra);
  return answer;
}

TEST(MapNotice, Fields) {
  // The id and the time come as text and must still be read as numbers. In the tag array the blank
  // string and the number 5 are dropped, while " b " is trimmed and kept.
  const auto item = map_notice(json{{"id", " 12 "}, {"title", "  Hi "}, {"content", "<b>x</b>  y"},
                                    {"tags", json::array({"弹窗", "  ", 5, " b "})}, {"created_at", "1700000000"}});
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, 12);
  EXPECT_EQ(item->title, "Hi");
  EXPECT_EQ(item->body, "x y");
  EXPECT_EQ(item->summary, "x y");
  EXPECT_EQ(item->tags, (std::vector<std::string>{"弹窗", "b"}));
  EXPECT_EQ(item->created_at, 1700000000);
  EXPECT_EQ(notice_item_json(*item).dump(),
            R"({"id":12,"title":"Hi","summary":"x y","body":"x y","tags":["弹窗","b"],"createdAt":1700000000})");

  // Millisecond times are cut to whole seconds, a fractional number falls back to 0, and a
  // negative integer is kept as it is.
  EXPECT_EQ(map_notice(json{{"id", 1}, {"created_at", 1700000000123}})->created_at, 1700000000);
  EXPECT_EQ(map_notice(json{{"id", 1}, {"created_at", 1.5}})->created_at, 0);
  EXPECT_EQ(map_notice(json{{"id", 1}, {"created_at", -5}})->created_at, -5);
  EXPECT_EQ(map_notice(json{{"id", 1}, {"tags", "a，b, c"}})->tags, (std::vector<std::string>{"a", "b", "c"}));
  // The number 0 does not hide a notice, whereas the boolean false in the loop below does.
  EXPECT_EQ(map_notice(json{{"id", 1}, {"show", 0}})->id, 1);

  // An id has to be an integer that fits in 64 signed bits: 1.0 is refused for being a
  // floating-point value, and 9223372036854775808 is one above the maximum.
  for (const json& skipped : {json{{"id", 1.0}}, json{{"id", 9223372036854775808ULL}}, json{{"id", "x"}},
                              json{{"title", "no id"}}, json{{"id", 1}, {"show", false}}, json("text")}) {
    SCOPED_TRACE(skipped.dump());
    EXPECT_FALSE(map_notice(skipped));
  }
}

TEST(ReadNoticePage, ListsAndTotals) {
  const auto top = read_notice_page(page_of(1, 2, {{"total", "12"}}));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->kept.size(), 2u);
  EXPECT_EQ(top->total, 12);
  // In the paged form the list sits one level deeper, and the total is read from beside that inner
  // list.
  const auto paged = read_notice_page(json{{"data", {{"data", page_of(1, 3)["data"]}, {"total", 12}}}});
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->kept.size(), 3u);
  EXPECT_EQ(paged->total, 12);
  // A missing total stays empty instead of becoming 0, which would look like a total already
  // reached.
  EXPECT_FALSE(read_notice_page(page_of(1, 1))->total);
  for (const json& bad : {json{{"data", {{"list", json::array()}}}}, json::object(), json::array(),
                          json{{"data", "x"}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_FALSE(read_notice_page(bad));
  }
}

// Runs the pages through the collector the way fetch_notice_board does; returns pages requested.
int collect(const std::vector<json>& pages, NoticeCollector& c) {
  // Answers wrap round when more pages are requested than given, so a stop rule that does not fire
  // shows as a higher count, not an out-of-range read. The vector must not be empty, and each
  // answer must be readable because the result is dereferenced unchecked.
  int requested = 0;
  for (int page = kFirstPage; page <= kLastPage; ++page) {
    ++requested;
    const json& answer = pages[static_cast<std::size_t>(page - 1) % pages.size()];
    if (!c.add_page(*read_notice_page(answer))) break;
  }
  return requested;
}

TEST(NoticeCollector, StopRules) {
  {
    NoticeCollector c;
    EXPECT_EQ(collect({page_of(1, 3)}, c), 1);
    EXPECT_EQ(c.items().size(), 3u);
  }
  {
    NoticeCollector c;
    // The total comes with the first page alone, so the collector has to remember it: 20 items
    // after page two are below 25, 30 after page three reach it.
    EXPECT_EQ(collect({page_of(1, 10, {{"total", 25}}), page_of(11, 10), page_of(21, 10), page_of(31, 10)}, c), 3);
    EXPECT_EQ(c.items().size(), 30u);
  }
  {
    std::vector<json> pages;
    for (int p = 0; p < 25; ++p) pages.push_back(page_of(p * 10, 10));
    // These pages are full and carry no total, so the page limit is what ends the loop.
    NoticeCollector c;
    EXPECT_EQ(collect(pages, c), kLastPage);
  }
  {
    // 6 elements, 2 hidden and 1 without id: 3 kept, a short page.
    json list = json::array({notice(1), notice(2), notice(3), notice(4, {{"show", false}}),
                             notice(5, {{"show", false}}), json{{"title", "x"}}});
    // The short-page rule looks at kept entries. Judged by its 6 raw elements this page would not
    // be short, since 5 kept entries are enough to go on in the next case.
    NoticeCollector c;
    EXPECT_EQ(collect({json{{"data", list}}, page_of(10, 10)}, c), 1);
  }
  {
    // Repeats count for the short-page rule; the first copy of an id wins.
    json first = page_of(1, 5);
    json repeat = page_of(1, 5);
    repeat["data"][0]["title"] = "changed";
    NoticeCollector c;
    // The second page adds no new id, yet its 5 kept entries let the loop go on. The third has 2
    // and ends it, leaving 5 + 2 = 7 items.
    EXPECT_EQ(collect({first, repeat, page_of(6, 2)}, c), 3);
    EXPECT_EQ(c.items().size(), 7u);
    EXPECT_EQ(c.items()[0].title, "T");
  }
  {
    NoticeCollector c;
    // The 5 items already exceed a total of -1, so a negative total stops the loop at once instead
    // of being ignored.
    EXPECT_EQ(collect({page_of(1, 5, {{"total", -1}}), page_of(6, 5)}, c), 1);
  }
}

NoticeItem item(std::int64_t id, std::int64_t created, std::vector<std::string> tags) {
  NoticeItem n;
  n.id = id;
  n.created_at = created;
  n.tags = std::move(tags);
  return n;
}

TEST(PopupChoice, Table) {
  const std::string today = "2026-12-21";
  // Notice 4 is the newest but has no popup tag, so it must not pop up. Notice 2 has the tag word
  // inside a longer tag, which still counts, and it ties with 3 on time.
  const std::vector<NoticeItem> items = {item(1, 100, {"弹窗"}), item(2, 300, {"重要弹窗公告"}),
                                         item(3, 300, {"弹窗"}), item(4, 900, {"普通"})};
  struct Row {
    const char* name;
    NoticeState state;
    std::vector<std::int64_t> hidden;
    std::optional<std::int64_t> want;
  };
  // Dismissing takes a notice out of the choice, so the next one moves up. Hiding or snoozing is
  // applied to the notice already chosen, so it is silenced and nothing takes its place. A snooze
  // silences from the second one on the same day.
  const Row rows[] = {
      {"newest, larger id on a tie", {}, {}, 3},
      {"dismissed newest gives the next", {{3}, {}}, {}, 2},
      {"hidden newest gives none", {}, {3}, std::nullopt},
      {"snoozed once today still pops", {{}, {{3, today, 1}}}, {}, 3},
      {"snoozed twice today gives none", {{}, {{3, today, 2}}}, {}, std::nullopt},
      {"yesterday's snooze ignored", {{}, {{3, "2026-12-20", 5}}}, {}, 3},
      {"first matching entry decides", {{}, {{3, today, 1}, {3, today, 2}}}, {}, 3},
      {"all dismissed", {{1, 2, 3}, {}}, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(popup_choice(items, row.state, today, row.hidden), row.want);
  }
  EXPECT_EQ(popup_choice({}, {}, today, {}), std::nullopt);
  // With 1 and 2 dismissed the banner is 3, although 4 is newer.
  EXPECT_EQ(banner_choice(items, {1, 2}), 3);
  EXPECT_EQ(banner_choice(items, {1, 2, 3, 4}), std::nullopt);
}

TEST(NoticeBoardReply, WithAndWithoutTestNotice) {
  const NoticeState state{{7}, {{5, "2026-12-21", 1}}};
  EXPECT_EQ(notice_board_reply({item(7, 1, {}), item(5, 2, {"弹窗"})}, false, state, "2026-12-21", {}).dump(),
            R"({"ok":true,"items":[{"id":7,"title":"","summary":"","body":"","tags":[],"createdAt":1},)"
            R"({"id":5,"title":"","summary":"","body":"","tags":["弹窗"],"createdAt":2}],"dismissed":[7],)"
            R"("snoozes":[{"id":5,"day":"2026-12-21","count":1}],"bannerId":5,"modalId":5})");
  // The test notice is appended after the real ones and has a far later time, so it wins the popup
  // over notice 5.
  const auto flagged = notice_board_reply({item(5, 2, {"弹窗"})}, true, state, "2026-12-21", {});
  EXPECT_EQ(flagged["items"].size(), 2u);
  EXPECT_EQ(flagged["items"][1]["id"], kTestNoticeId);
  EXPECT_EQ(flagged["items"][1]["createdAt"], 4102444800);
  EXPECT_EQ(flagged["modalId"], kTestNoticeId);
  // A stored dismissal applies to the test notice as well.
  EXPECT_EQ(notice_board_reply({}, true, {{kTestNoticeId}, {}}, "d", {})["modalId"], nullptr);
  EXPECT_EQ(notice_board_reply({}, false, {}, "d", {}).dump(),
            R"({"ok":true,"items":[],"dismissed":[],"snoozes":[],"bannerId":null,"modalId":null})");
  // A failure has the same keys as an empty board and differs in "ok" alone, so both can be read
  // the same way.
  EXPECT_EQ(notice_board_failure().dump(),
            R"({"ok":false,"items":[],"dismissed":[],"snoozes":[],"bannerId":null,"modalId":null})");
}

TEST(NoticeBoardHelpers, EnvFlagAndQuery) {
  struct Row {
    const char* value;
    bool want;
  };
  // The text is not trimmed, so " 1" is off. The null row stands for a variable that is not set.
  const Row rows[] = {{"1", true}, {"true", true}, {"TRUE", true}, {"tRuE", true}, {" 1", false},
                      {"yes", false}, {"", false}, {"\xFF", false}, {nullptr, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    EXPECT_EQ(popup_flag_from_env_value(row.value), row.want);
  }
  EXPECT_EQ(query_text_from_object(json{{"current", 3}}), "current=3");
  // Keys come out sorted because the JSON object is an ordered map. Null values are left out, and
  // an array is written as JSON text and then percent-encoded.
  EXPECT_EQ(query_text_from_object(json{{"b", true}, {"a", "x y"}, {"n", nullptr}, {"l", {1, 2}}}),
            "a=x%20y&b=true&l=%5B1%2C2%5D");
  EXPECT_EQ(query_text_from_object(json::array()), "");
}

}  // namespace
}  // namespace vorla::notice
