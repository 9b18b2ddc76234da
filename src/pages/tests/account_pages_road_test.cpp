// The notice board, tickets, invitation and traffic log through the real program: vorlane-invoke
// (dispatcher, AppState, task runtime) against a real dev service process, one call at a time so
// the service and the program's runs can change between calls. The pure readers have their tables
// in client/tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "road_fixture.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Sets an environment variable for the programs this test starts, and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class AccountPagesRoad : public testing::RoadFixture {
 protected:
  json board(const std::string& today, const json& hidden = json::array()) {
    return invoke_->value("load_notices", {{"today", today}, {"sessionHidden", hidden}});
  }
};

// ---- notice board ----

std::vector<std::int64_t> item_ids(const json& reply) {
  std::vector<std::int64_t> ids;
  for (const auto& item : reply["items"]) ids.push_back(item["id"].get<std::int64_t>());
  return ids;
}

TEST_F(AccountPagesRoad, NoticeBannerAndPopupAcrossDismissalsAndSnoozesOnTwoDays) {
  const std::string day1 = "2026-12-20", day2 = "2026-12-21";
  dev_->clear_requests();
  json first = board(day1);
  ASSERT_EQ(first["ok"], true) << first.dump();
  // Three pages of five: the hidden notice (104) is left out, the third page is short.
  EXPECT_EQ(item_ids(first),
            (std::vector<std::int64_t>{112, 111, 110, 109, 108, 107, 106, 105, 103, 102, 101, 100}));
  json pages = requests_of("/user/notice/fetch");
  ASSERT_EQ(pages.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pages[i]["params"], json({{"current", std::to_string(i + 1)}}));
  // The service's HTML, entities, millisecond times and tag texts arrive as plain text.
  EXPECT_EQ(first["items"][0],
            json({{"id", 112},
                  {"title", "十二月维护通知"},
                  {"summary", "本周六 02:00 维护。 影响：<全部节点> &amp; 面板"},
                  {"body", "本周六 02:00 维护。\n\n影响：<全部节点> &amp; 面板"},
                  {"tags", {"维护"}},
                  {"createdAt", 1766210000}}));
  EXPECT_EQ(first["items"][1]["createdAt"], 1766200000);
  EXPECT_EQ(first["items"][1]["tags"], json({"节点", "上新"}));
  EXPECT_EQ(first["items"][3]["createdAt"], 1766180000);  // id and time given as texts
  EXPECT_EQ(first["items"][3]["body"], "年付套餐 8 折，优惠码 SAVE15");  // the script is dropped
  EXPECT_EQ(first["bannerId"], 112);
  EXPECT_EQ(first["modalId"], 110);  // the newest notice tagged 弹窗
  EXPECT_FALSE(first.contains("relogin"));
  EXPECT_FALSE(first.contains("message"));

  // "稍后再说": hidden for this page load; the older popup never takes its place.
  EXPECT_EQ(call("snooze_notice", {{"id", 110}, {"day", day1}}), json());
  json later = board(day1, {110});
  EXPECT_EQ(later["modalId"], nullptr);
  EXPECT_EQ(later["bannerId"], 112);
  EXPECT_EQ(later["snoozes"], json::parse(R"([{"id":110,"day":"2026-12-20","count":1}])"));

  // A new start the same day shows it once more, after the replay note.
  restart_program();
  json again = board(day1);
  EXPECT_EQ(again["modalId"], 110);
  EXPECT_EQ(call("note_notice_replay", {{"id", 110}, {"day", day1}}), json());
  restart_program();
  json third = board(day1);
  EXPECT_EQ(third["modalId"], nullptr);
  EXPECT_EQ(third["snoozes"][0]["count"], 2);

  // The next day the old entry no longer counts.
  restart_program();
  json next_day = board(day2);
  EXPECT_EQ(next_day["modalId"], 110);

  // "知道了" on the popup, then the banner's close: the next ones move up.
  EXPECT_EQ(call("dismiss_notice", {{"id", 110}}), json());
  json acknowledged = board(day2);
  EXPECT_EQ(acknowledged["modalId"], 105);  // "重要弹窗提醒" contains the popup tag
  EXPECT_EQ(acknowledged["dismissed"], json({110}));
  EXPECT_EQ(acknowledged["snoozes"], json::array());  // dismissing dropped its snoozes
  EXPECT_EQ(call("dismiss_notice", {{"id", 112}}), json());
  json closed = board(day2);
  EXPECT_EQ(closed["bannerId"], 111);
  EXPECT_EQ(closed["dismissed"], json({110, 112}));

  // Put off on day 2, then acknowledged: no popup left.
  EXPECT_EQ(call("snooze_notice", {{"id", 105}, {"day", day2}}), json());
  EXPECT_EQ(board(day2, {105})["modalId"], nullptr);
  EXPECT_EQ(call("dismiss_notice", {{"id", 105}}), json());
  EXPECT_EQ(board(day2)["modalId"], nullptr);
  json bad_day = invoke_->call("snooze_notice", {{"id", 105}, {"day", "2026-12-2"}});
  EXPECT_EQ(bad_day, json({{"ok", false}, {"error", "日期无效。"}}));
}

TEST_F(AccountPagesRoad, NoticeFailuresKeepTheSessionAndThePopupFlagAddsTheTestNotice) {
  const json failure = json::parse(
      R"({"ok":false,"items":[],"dismissed":[],"snoozes":[],"bannerId":null,"modalId":null})");
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/notice/fetch"}, {"mode", "reply"}, {"status", 401},
                               {"body", R"({"message":"未登录或登陆已过期"})"}}));
  EXPECT_EQ(board("2026-12-20"), failure);
  EXPECT_TRUE(fs::exists(data_ / "session.json"));  // no relogin: the session stays
  EXPECT_EQ(board("2026-12-20")["ok"], true);

  // The paged shape {"data": {"data": [..]}} is read; a list under another key fails the board.
  control("/__dev/notices", {{"paged_shape", true}});
  EXPECT_EQ(board("2026-12-20")["items"].size(), 12u);
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/notice/fetch"}, {"mode", "reply"}, {"status", 200},
                               {"body", R"({"data":{"list":[]}})"}}));
  EXPECT_EQ(board("2026-12-20"), failure);

  // Page 2 fails after page 1 came: nothing of page 1 is kept.
  control("/__dev/notices", {{"paged_shape", false}, {"fail_page", 2}});
  EXPECT_EQ(board("2026-12-20"), failure);

  // With the popup flag a failure still shows the local test notice, alone.
  {
    ScopedEnv popup("VORLANE_NOTICE_POPUP", "TRUE");
    restart_program();
    json injected = board("2026-12-20");
    EXPECT_EQ(injected["ok"], true);
    EXPECT_EQ(item_ids(injected), (std::vector<std::int64_t>{-9001}));
    EXPECT_EQ(injected["modalId"], -9001);
    EXPECT_EQ(injected["items"][0]["title"], "冒烟弹窗");
    control("/__dev/notices", {{"fail_page", 0}});
    // Without a failure it comes after the service's notices and wins the popup by its time.
    json joined = board("2026-12-20");
    EXPECT_EQ(joined["items"].size(), 13u);
    EXPECT_EQ(joined["items"].back()["id"], -9001);
    EXPECT_EQ(joined["modalId"], -9001);
    EXPECT_EQ(joined["bannerId"], 112);
  }
  restart_program();
  std::filesystem::remove(data_ / "session.json");
  restart_program();
  EXPECT_EQ(board("2026-12-20"), failure);  // not signed in
}

TEST_F(AccountPagesRoad, NoticePagesTravelInsideTheEncryptedQuery) {
  ScopedEnv password("VORLANE_SEC_PASSWORD", "notice-pw");
  invoke_.reset();
  dev_.reset();
  start_signed_in({"--sec-password", "notice-pw"});
  dev_->clear_requests();
  json reply = board("2026-12-20");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["items"].size(), 12u);
  json pages = requests_of("/user/notice/fetch");
  ASSERT_EQ(pages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i]["encrypted"], true);
    EXPECT_EQ(pages[i]["params"], json::object());  // nothing in clear after the URL
    EXPECT_EQ(pages[i]["body"], "{\"current\":" + std::to_string(i + 1) + "}");
    EXPECT_EQ(pages[i]["target"].get<std::string>().find("current"), std::string::npos);
    EXPECT_EQ(pages[i]["headers"]["x-encrypt-response"], "1");
  }
}

// ---- tickets ----

TEST_F(AccountPagesRoad, TicketOpenedAnsweredAndClosed) {
  json none = call("load_tickets");
  EXPECT_EQ(none, json({{"ok", true}, {"relogin", false}, {"message", ""}, {"tickets", json::array()}}));

  EXPECT_EQ(call("save_ticket", {{"subject", "  无法连接  "}, {"level", 1}, {"message", "连接后没有网络"}}),
            json({{"ok", true}, {"message", "工单已提交。"}}));
  json listed = call("load_tickets");
  ASSERT_EQ(listed["tickets"].size(), 1u) << listed.dump();
  json ticket = listed["tickets"][0];
  const std::int64_t id = ticket["id"];
  EXPECT_EQ(ticket["subject"], "无法连接");
  EXPECT_EQ(ticket["status"], 0);
  EXPECT_EQ(ticket["statusLabel"], "处理中");
  EXPECT_EQ(ticket["level"], 1);
  EXPECT_EQ(ticket["replyStatus"], 0);
  EXPECT_EQ(ticket["created"].get<std::string>().size(), 16u) << ticket.dump();  // YYYY-MM-DD HH:MM

  dev_->clear_requests();
  json opened = call("load_ticket", {{"id", id}});
  EXPECT_EQ(requests_of("/user/ticket/fetch")[0]["params"], json({{"id", std::to_string(id)}}));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["ticket"], ticket);
  ASSERT_EQ(opened["messages"].size(), 1u);
  EXPECT_EQ(opened["messages"][0]["message"], "连接后没有网络");
  EXPECT_EQ(opened["messages"][0]["mine"], true);

  // The staff answers, the user replies.
  control("/__dev/tickets/answer", {{"id", id}, {"message", "  请更新订阅后重试。 "}});
  EXPECT_EQ(call("load_ticket", {{"id", id}})["ticket"]["replyStatus"], 1);
  EXPECT_EQ(call("reply_ticket", {{"id", id}, {"message", "已解决，谢谢"}}),
            json({{"ok", true}, {"message", "已回复。"}}));
  json conversation = call("load_ticket", {{"id", id}});
  ASSERT_EQ(conversation["messages"].size(), 3u) << conversation.dump();
  EXPECT_EQ(conversation["messages"][1]["message"], "请更新订阅后重试。");
  EXPECT_EQ(conversation["messages"][1]["mine"], false);
  EXPECT_EQ(conversation["messages"][2]["message"], "已解决，谢谢");
  EXPECT_EQ(conversation["messages"][2]["mine"], true);

  EXPECT_EQ(call("close_ticket", {{"id", id}}), json({{"ok", true}, {"message", "工单已关闭。"}}));
  json closed = call("load_ticket", {{"id", id}});
  EXPECT_EQ(closed["ticket"]["status"], 1);
  EXPECT_EQ(closed["ticket"]["statusLabel"], "已解决");
  EXPECT_EQ(call("load_tickets")["tickets"][0]["statusLabel"], "已解决");

  json missing = call("load_ticket", {{"id", id + 100}});
  EXPECT_EQ(missing, json({{"ok", false}, {"relogin", false}, {"message", "原文：HTTP 400：工单不存在"},
                           {"ticket", nullptr}, {"messages", json::array()}}));
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/ticket/fetch"}, {"mode", "reply"}, {"status", 200},
                               {"body", R"({"data":"none"})"}}));
  json shapeless = call("load_tickets");
  EXPECT_EQ(shapeless["message"], "原文：HTTP 200：响应没有工单列表");
  EXPECT_EQ(shapeless["tickets"], json::array());
}

// ---- invitation ----

TEST_F(AccountPagesRoad, InvitationCreatesACodeOnFirstCallAndReadsTheRecordPages) {
  dev_->clear_requests();
  json invite = call("load_invite");
  ASSERT_EQ(invite["ok"], true) << invite.dump();
  const std::string code = invite["code"];
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(invite["link"], dev_->origin() + "/#/register?code=" + code);
  EXPECT_EQ(invite["gap"], "");
  EXPECT_EQ(invite["recordsTotal"], 57);
  ASSERT_EQ(invite["records"].size(), 57u);
  EXPECT_EQ(invite["records"][0],
            json({{"id", 1}, {"createdAt", 1764550800}, {"tradeNo", "2025120100001"},
                  {"amount", "+¥3.98"}, {"cents", 398}}));
  EXPECT_EQ(invite["records"][6]["cents"], 398);                     // amount given as text
  EXPECT_EQ(invite["records"][10]["createdAt"], 1764547200 + 11 * 3600);  // milliseconds
  EXPECT_EQ(invite["confirmedCommission"], "¥226.86");
  std::vector<std::string> order;
  json details;
  for (const auto& r : dev_->requests()) {
    const std::string path = r["path"];
    if (!path.starts_with("/user/invite/") && !path.starts_with("/user/comm/")) continue;
    order.push_back(path);
    if (path == "/user/invite/details") details.push_back(r["params"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/user/invite/fetch", "/user/invite/save",
                                             "/user/invite/fetch", "/user/comm/config",
                                             "/user/invite/details", "/user/invite/details"}));
  EXPECT_EQ(details, json::parse(R"([{"current":"1","page_size":"50"},{"current":"2","page_size":"50"}])"));

  // The code now exists: no second creation.
  dev_->clear_requests();
  json again = call("load_invite");
  EXPECT_EQ(again["code"], code);
  EXPECT_TRUE(requests_of("/user/invite/save").empty());

  // A records failure leaves the rest of the page; a rejected sign-in fails the command.
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/invite/details"}, {"mode", "reply"}, {"status", 500},
                               {"body", R"({"message":"服务繁忙"})"}}));
  json gap = call("load_invite");
  EXPECT_EQ(gap["ok"], true);
  EXPECT_EQ(gap["code"], code);
  EXPECT_EQ(gap["records"], json::array());
  EXPECT_EQ(gap["recordsTotal"], nullptr);
  EXPECT_EQ(gap["recordsGap"], "返佣记录读取失败。HTTP 500：服务繁忙");

  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/invite/details"}, {"mode", "reply"}, {"status", 401},
                               {"body", R"({"message":"未登录或登陆已过期"})"}}));
  json rejected = call("load_invite");
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_EQ(rejected["relogin"], true);
  EXPECT_EQ(rejected["code"], "");
  EXPECT_EQ(rejected["records"], json::array());
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_EQ(call("load_invite")["message"], "尚未登录。");
}

// ---- traffic ----

constexpr std::int64_t kNow = 1766318400;  // 2025-12-21 12:00 UTC

json traffic_records() {
  json records = json::parse(R"([
    {"u": 100, "d": 1000, "record_at": 1766314800},
    {"u": 10, "record_at": "1766273400"},
    {"u": " +5 ", "d": "50", "record_at": 1766250000},
    {"u": 7, "d": 70, "record_at": 1766188800000},
    {"u": 3, "d": 30, "record_at": 1765764000},
    {"u": 1000, "d": 1000, "record_at": 0}
  ])");
  // Older records, outside the seven days: they fill page one and reach onto page two.
  for (int i = 0; i < 54; ++i) records.push_back({{"u", 1}, {"d", 1}, {"record_at", 1764547200 - i * 60}});
  return records;
}

json row(std::int64_t at, std::uint64_t up, std::uint64_t down) {
  return {{"recordAt", at}, {"uploadBytes", up}, {"downloadBytes", down}};
}

TEST_F(AccountPagesRoad, SevenLocalDaysOfTrafficForAPositiveAndANegativeOffset) {
  control("/__dev/traffic", {{"records", traffic_records()}});
  struct Case {
    const char* name;
    std::int64_t offset;
    json rows;
  };
  const Case cases[] = {
      // UTC+8: the three latest records fall on the local 21st; the one of 02:00 UTC on the 15th
      // is the sixth day back.
      {"east", 28800,
       json::array({row(1766246400, 115, 1050), row(1766160000, 7, 70), row(1765728000, 3, 30)})},
      // UTC-5: the evening records of the 20th UTC stay on the 20th; the 15th's is outside.
      {"west", -18000,
       json::array({row(1766293200, 100, 1000), row(1766206800, 15, 50), row(1766120400, 7, 70)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dev_->clear_requests();
    json reply = call("load_traffic_log", {{"offsetSecs", c.offset}, {"nowUnix", kNow}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["rows"], c.rows);
    EXPECT_EQ(reply["rawCount"], 60);
    EXPECT_EQ(reply["earliest"], 1764547200 - 53 * 60);
    EXPECT_EQ(reply["latest"], 1766314800);
    EXPECT_EQ(reply["paged"], true);
    EXPECT_EQ(reply["total"], 60);
    json pages = requests_of("/user/stat/getTrafficLog");
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["params"], json::object());
    EXPECT_EQ(pages[1]["params"], json({{"current", "2"}, {"page_size", "50"}}));
  }
  EXPECT_EQ(invoke_stderr().find("traffic raw="), std::string::npos);

  // The diagnostic line, on request only.
  {
    ScopedEnv dump("VORLANE_TRAFFIC_DUMP", "TRUE");
    restart_program();
    ASSERT_EQ(call("load_traffic_log", {{"offsetSecs", 28800}, {"nowUnix", kNow}})["ok"], true);
    invoke_->finish();
    EXPECT_NE(invoke_stderr().find("traffic raw=60 dated=59 undated=1 earliest=1764544020 "
                                 "latest=1766314800 paged=true total=60 ui=3\n"),
              std::string::npos)
        << invoke_stderr();
  }

  // Local times beyond the 64-bit range give no rows, never a wrapped-around day: today's, or
  // every record's (the third case puts today at -1 and every dated record past the top).
  restart_program();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (auto [offset, now] : {std::pair{kMax, kMax}, std::pair{kMin, kMin}, std::pair{kMax, kMin}}) {
    json reply = call("load_traffic_log", {{"offsetSecs", offset}, {"nowUnix", now}});
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["rows"], json::array()) << offset << " " << now;
    EXPECT_EQ(reply["rawCount"], 60);
  }

  // A page without a record list fails the command.
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/stat/getTrafficLog"}, {"mode", "reply"}, {"status", 200},
                               {"body", R"({"data":{}})"}}));
  json shapeless = call("load_traffic_log", {{"offsetSecs", 0}, {"nowUnix", kNow}});
  EXPECT_EQ(shapeless, json::parse(R"({"ok":false,"relogin":false,"message":"原文：HTTP 200：响应没有流量记录",
      "rows":[],"rawCount":0,"earliest":0,"latest":0,"paged":false,"total":-1})"));
}

TEST_F(AccountPagesRoad, WithoutASessionNothingIsSent) {
  std::filesystem::remove(data_ / "session.json");
  restart_program();
  dev_->clear_requests();
  struct Case {
    const char* command;
    json args;
  };
  const Case cases[] = {{"load_tickets", json::object()},
                        {"load_ticket", {{"id", 1}}},
                        {"load_invite", json::object()},
                        {"load_traffic_log", {{"offsetSecs", 0}, {"nowUnix", kNow}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    json reply = call(c.command, c.args);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["relogin"], true);
    EXPECT_EQ(reply["message"], "尚未登录。");
  }
  for (const auto& r : dev_->requests()) {
    EXPECT_FALSE(r.value("path", "").starts_with("/user/")) << r.dump();
  }
}

}  // namespace
}  // namespace vorla::desktop
