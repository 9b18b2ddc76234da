// Pure readers of the ticket answers, the ticket actions' input checks and bodies, and ActionReply,
// the reply of every payload-free action. No I/O and no state; any thread.
//
// Requests (through the account command frame):
//   load_tickets:  GET  "/user/ticket/fetch", no query; parse_api_response; read_tickets.
//   load_ticket:   GET  "/user/ticket/fetch", query ticket_query(id) ("id=42"); parse_api_response;
//                  read_ticket.
//   save_ticket:   POST "/user/ticket/save",  body save_ticket_body(..)  ({"level","message","subject"}).
//   reply_ticket:  POST "/user/ticket/reply", body reply_ticket_body(..) ({"id","message"}).
//   close_ticket:  POST "/user/ticket/close", body close_ticket_body(..) ({"id"}).
//   The three actions: input checked after the base and before sending (UndecodableContent on a
//   refusal); check_action_response; ActionReply with kSaveTicketDone / kReplyTicketDone /
//   kCloseTicketDone.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/errors.hpp"

namespace vorla {

// {"ok","message"} of every action without payload; no "relogin" key.
struct ActionReply {
  bool ok = false;
  std::string message;
};
// Compact JSON with exactly the two keys: {"ok":true,"message":"已回复。"}.
[[nodiscard]] std::string serialize_action_reply(ActionReply reply);

namespace ticket {

inline constexpr std::string_view kSaveTicketDone = "工单已提交。";
inline constexpr std::string_view kReplyTicketDone = "已回复。";
inline constexpr std::string_view kCloseTicketDone = "工单已关闭。";

// "处理中", "已解决", else "未知状态 {}".
[[nodiscard]] std::string ticket_status_label(std::int32_t status);
// The "created_at" text (null pointer: absent): "YYYY-MM-DD HH:MM", a ready text, or "时间未知".
[[nodiscard]] std::string ticket_time_text(const nlohmann::json* created_at);
// TicketItem {"id","subject","status","statusLabel","created","level","replyStatus"}, or none.
[[nodiscard]] std::optional<nlohmann::ordered_json> map_tickets(const nlohmann::json& value);
// TicketMessage {"id","message","created","mine"}, or none (passed over).
[[nodiscard]] std::optional<nlohmann::ordered_json> map_ticket_message(const nlohmann::json& value);
// The messages of a "message" array that map, in order.
[[nodiscard]] nlohmann::ordered_json map_ticket_messages(const nlohmann::json& list);

// The mapped tickets of a plain or paged list; "响应没有工单列表" without one.
[[nodiscard]] ClientResult<nlohmann::ordered_json> read_tickets(std::uint16_t status,
                                                                const nlohmann::json& answer);
struct TicketDetail {
  nlohmann::ordered_json ticket;
  nlohmann::ordered_json messages;  // array
};
// The ticket of "data" with its messages; "响应没有工单详情" when the ticket does not map.
[[nodiscard]] ClientResult<TicketDetail> read_ticket(std::uint16_t status, const nlohmann::json& answer);

[[nodiscard]] std::string ticket_query(std::int64_t id);
// {"tickets": [..]}; [] is the failure form.
[[nodiscard]] nlohmann::ordered_json tickets_payload(nlohmann::ordered_json tickets);
// {"ticket": .., "messages": [..]}; (null, []) is the failure form.
[[nodiscard]] nlohmann::ordered_json ticket_payload(nlohmann::ordered_json ticket,
                                                    nlohmann::ordered_json messages);

// Sorted bodies; UndecodableContent for a level outside 0..2 or a blank subject or message.
[[nodiscard]] ClientResult<nlohmann::json> save_ticket_body(std::string_view subject, std::int64_t level,
                                                            std::string_view message);
[[nodiscard]] ClientResult<nlohmann::json> reply_ticket_body(std::int64_t id, std::string_view message);
[[nodiscard]] nlohmann::json close_ticket_body(std::int64_t id);

}  // namespace ticket
}  // namespace vorla
