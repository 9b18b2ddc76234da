/*
 * Tests the path of a support ticket from a server answer to the JSON handed on, and the checks
 * made before a request body is built. map_tickets and map_ticket_messages turn raw records into a
 * fixed shape, while read_tickets and read_ticket find those records inside an answer and report
 * an error when they are absent. Expected results are mostly compared as dumped text, so the order
 * of keys and the difference between null and a missing key are tested too.
 */
#include "client/ticket.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vorla::ticket {
namespace {

using nlohmann::json;

std::string message_of(const ClientError& e) { return client_error_message(e).message; }

// Numbers up to 10000000000 are read as seconds and larger ones as milliseconds: 10000000001
// becomes 10000000 seconds, which falls in April 1970. The expected clock times are in UTC. Floats
// are refused even when they hold a whole number.
TEST(TicketTimeText, Table) {
  struct Row {
    const char* name;
    json value;
    const char* want;
  };
  const Row rows[] = {
      {"seconds", 1709280300, "2024-03-01 08:05"},
      {"milliseconds", 1709280300000LL, "2024-03-01 08:05"},
      {"threshold is seconds", 10000000000LL, "2286-11-20 17:46"},
      {"just above is milliseconds", 10000000001LL, "1970-04-26 17:46"},
      {"negative", -5, "时间未知"},
      {"float", 1709280300.0, "时间未知"},
      {"beyond i64", 9223372036854775808ULL, "时间未知"},
      {"text unchanged", " 昨天 ", "昨天"},
      {"blank text", "   ", "时间未知"},
      {"null", nullptr, "时间未知"},
      {"object", json::object(), "时间未知"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ticket_time_text(&row.value), row.want);
  }
  // A null pointer stands for a field that is not there at all, as opposed to the JSON null in the
  // table; both give the same text.
  EXPECT_EQ(ticket_time_text(nullptr), "时间未知");
}

TEST(MapTickets, RecordsAndDrops) {
  // Whole numbers may arrive as text with spaces around them, so " 42 " becomes 42. An optional
  // field with an unusable value, such as 1.5 for reply_status, turns into null and the ticket is
  // kept.
  const auto t = map_tickets(json{{"id", " 42 "}, {"subject", " Help "}, {"status", 7}, {"level", "2"},
                                  {"reply_status", 1.5}, {"created_at", 1709280300}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->dump(), R"({"id":42,"subject":"Help","status":7,"statusLabel":"未知状态 7",)"
                       R"("created":"2024-03-01 08:05","level":2,"replyStatus":null})");
  EXPECT_EQ(ticket_status_label(0), "处理中");
  EXPECT_EQ(ticket_status_label(1), "已解决");
  EXPECT_EQ(ticket_status_label(-1), "未知状态 -1");
  struct Dropped {
    const char* name;
    json value;
  };
  // A bad required field drops the ticket as a whole. 42.0 is no valid id although it equals an
  // integer, and 4294967296 is 2^32, which no 32-bit status can hold.
  const Dropped dropped[] = {
      {"float id", {{"id", 42.0}, {"subject", "s"}, {"status", 0}}},
      {"blank subject", {{"id", 1}, {"subject", "  "}, {"status", 0}}},
      {"no status", {{"id", 1}, {"subject", "s"}}},
      {"status beyond 32 bits", {{"id", 1}, {"subject", "s"}, {"status", 4294967296LL}}},
      {"empty object", json::object()},
  };
  for (const Dropped& row : dropped) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(map_tickets(row.value));
  }
}

TEST(MapTicketMessages, MineAndSkips) {
  // Seven entries go in and five come out: the empty message and the bare string are skipped. A
  // missing id becomes 0, and an is_me that is neither a boolean nor a usable number gives null,
  // so "unknown" stays apart from "not mine".
  const json list = json::array({
      {{"id", 1}, {"message", " hi "}, {"is_me", 1}},
      {{"id", 2}, {"message", "a"}, {"is_me", 0}},
      {{"message", "b"}, {"is_me", "true"}},
      {{"id", 4}, {"message", ""}},
      {{"id", 5}, {"message", "c"}, {"is_me", false}, {"created_at", "昨天"}},
      {{"id", 6}, {"message", "d"}, {"is_me", 9223372036854775808ULL}},
      "junk",
  });
  EXPECT_EQ(map_ticket_messages(list).dump(),
            R"([{"id":1,"message":"hi","created":"时间未知","mine":true},)"
            R"({"id":2,"message":"a","created":"时间未知","mine":false},)"
            R"({"id":0,"message":"b","created":"时间未知","mine":null},)"
            R"({"id":5,"message":"c","created":"昨天","mine":false},)"
            R"({"id":6,"message":"d","created":"时间未知","mine":null}])");
}

TEST(ReadTickets, ListsAndDetail) {
  const json t = {{"id", 1}, {"subject", "s"}, {"status", 0}};
  EXPECT_EQ(read_tickets(200, json{{"data", json::array()}})->dump(), "[]");
  // The list may sit directly under "data" or one level deeper, as a paged answer has it.
  EXPECT_EQ(read_tickets(200, json{{"data", {{"data", {t, t}}}}})->size(), 2u);
  for (const json& bad : {json{{"data", "x"}}, json{{"data", 5}}, json::object()}) {
    EXPECT_EQ(message_of(read_tickets(200, bad).error()), "原文：HTTP 200：响应没有工单列表");
  }
  json with_messages = t;
  with_messages["message"] = json::array({{{"message", "m"}}});
  const auto detail = read_ticket(200, json{{"data", with_messages}});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->messages.size(), 1u);
  // A ticket without a message list is still a valid detail with no messages; one without a
  // subject, below, is an error.
  EXPECT_EQ(read_ticket(200, json{{"data", t}})->messages.dump(), "[]");
  json no_subject = with_messages;
  no_subject.erase("subject");
  EXPECT_EQ(message_of(read_ticket(200, json{{"data", no_subject}}).error()), "原文：HTTP 200：响应没有工单详情");
  EXPECT_EQ(ticket_query(42), "id=42");
  EXPECT_EQ(ticket_payload(nullptr, nlohmann::ordered_json::array()).dump(), R"({"ticket":null,"messages":[]})");
}

TEST(TicketActions, ChecksAndBodies) {
  EXPECT_EQ(save_ticket_body(" S ", 2, " m ")->dump(), R"({"level":2,"message":"m","subject":"S"})");
  // Level 2 passed above, while 3 and -1 are refused. The last two rows have a level of 0 and fail
  // with a blank subject or an empty message.
  for (const auto& [subject, level, message] : {std::tuple{"S", 3, "m"}, std::tuple{"S", -1, "m"},
                                                std::tuple{"  ", 0, "m"}, std::tuple{"S", 0, ""}}) {
    const auto r = save_ticket_body(subject, level, message);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), "响应不在已冻结的形态内。Unknown");
  }
  // The id is passed through without a sign check, so -4 is accepted; the reply text is trimmed
  // and must not be blank.
  EXPECT_EQ(reply_ticket_body(-4, " ok ")->dump(), R"({"id":-4,"message":"ok"})");
  EXPECT_FALSE(reply_ticket_body(1, " \n "));
  EXPECT_EQ(close_ticket_body(0).dump(), R"({"id":0})");
}

TEST(ActionReply, CompactTwoKeys) {
  EXPECT_EQ(serialize_action_reply({true, std::string(kCloseTicketDone)}), R"({"ok":true,"message":"工单已关闭。"})");
  EXPECT_EQ(serialize_action_reply({false, "a\"b"}), R"({"ok":false,"message":"a\"b"})");
  // The byte FF cannot occur in UTF-8, and nlohmann's dump throws on it by default. The reply must
  // still be written, with U+FFFD (EF BF BD) in its place.
  EXPECT_EQ(serialize_action_reply({false, "bad \xFF"}), "{\"ok\":false,\"message\":\"bad \xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vorla::ticket
