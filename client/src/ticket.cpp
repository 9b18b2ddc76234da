/*
 * Maps ticket answers to the JSON objects handed on for display, and builds the request bodies for
 * saving, replying to and closing a ticket. A list element without its required fields is dropped,
 * while a missing list or an unusable single ticket fails the whole read. Optional fields fall
 * back to null, zero or a fixed text, so their absence does not cost the entry. The payload
 * functions wrap the mapped values under their final keys.
 */
#include "client/ticket.hpp"

#include <limits>

#include "base/white_space.hpp"
#include "client/json_write.hpp"
#include "client/shop.hpp"

namespace vorla {

using nlohmann::json;
using nlohmann::ordered_json;

std::string serialize_action_reply(ActionReply reply) {
  ordered_json out;
  out["ok"] = reply.ok;
  out["message"] = std::move(reply.message);
  return to_compact_json(out);
}

namespace ticket {

namespace {

ordered_json int_or_null(const std::optional<std::int64_t>& v) {
  // An explicit null keeps the key in the output, so a reader can tell an unknown number from 0.
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

std::string ticket_status_label(std::int32_t status) {
  switch (status) {
    case 0: return "处理中";
    case 1: return "已解决";
    default: return "未知状态 " + std::to_string(status);
  }
}

// A string is shown trimmed, without being parsed as a date; a number goes through
// format_unix_time. Input that fails on either path ends in the same fixed text, so the caller has
// no error to handle.
std::string ticket_time_text(const json* created_at) {
  if (created_at == nullptr) return "时间未知";
  if (created_at->is_string()) return json_trimmed_text(created_at).value_or("时间未知");
  if (!created_at->is_number()) return "时间未知";
  auto v = value_as_i64(*created_at);
  if (!v) return "时间未知";
  // Larger values are taken as milliseconds and cut to whole seconds before formatting.
  if (*v > kMillisThreshold) *v /= 1000;
  auto text = format_unix_time(*v);
  if (!text) return "时间未知";
  constexpr std::string_view kUtc = " UTC";
  while (text->size() >= kUtc.size() && text->compare(text->size() - kUtc.size(), kUtc.size(), kUtc) == 0) {
    text->resize(text->size() - kUtc.size());
  }
  return *text;
}

std::optional<ordered_json> map_tickets(const json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  const auto id = value_as_i64(json_member(value, "id"));
  if (!id) return std::nullopt;
  const auto subject = json_trimmed_text(json_member(value, "subject"));
  if (!subject) return std::nullopt;
  const auto status = value_as_i64(json_member(value, "status"));
  // The range is checked before the narrowing cast. Otherwise 4294967296 would become 0 and get
  // the label of status 0.
  if (!status || *status < std::numeric_limits<std::int32_t>::min() ||
      *status > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  const auto status32 = static_cast<std::int32_t>(*status);
  ordered_json item;
  item["id"] = *id;
  item["subject"] = *subject;
  item["status"] = status32;
  item["statusLabel"] = ticket_status_label(status32);
  item["created"] = ticket_time_text(json_member(value, "created_at"));
  item["level"] = int_or_null(value_as_i64(json_member(value, "level")));
  item["replyStatus"] = int_or_null(value_as_i64(json_member(value, "reply_status")));
  return item;
}

std::optional<ordered_json> map_ticket_message(const json& value) {
  if (!value.is_object() || value.empty()) return std::nullopt;
  const auto text = json_trimmed_text(json_member(value, "message"));
  if (!text) return std::nullopt;
  // Three states: true, false, or null when the author is unknown. An is_me of 1 gives true and 0
  // gives false, while the text "1" leaves null.
  ordered_json mine = nullptr;
  if (const json* is_me = json_member(value, "is_me")) {
    if (is_me->is_boolean()) {
      mine = is_me->get<bool>();
    } else if (is_me->is_number_integer()) {
      // Texts ("true", "1") and floats do not say who wrote it.
      if (const auto v = value_as_i64(*is_me)) mine = *v != 0;
    }
  }
  ordered_json item;
  // Unlike a ticket, a message without a readable id is kept, with id 0; its text is what it
  // cannot do without.
  item["id"] = value_as_i64(json_member(value, "id")).value_or(0);
  item["message"] = *text;
  item["created"] = ticket_time_text(json_member(value, "created_at"));
  item["mine"] = std::move(mine);
  return item;
}

ordered_json map_ticket_messages(const json& list) {
  ordered_json out = ordered_json::array();
  if (!list.is_array()) return out;
  for (const json& element : list) {
    if (auto message = map_ticket_message(element)) out.push_back(std::move(*message));
  }
  return out;
}

ClientResult<ordered_json> read_tickets(std::uint16_t status, const json& answer) {
  const json* list = plain_or_paged_list(answer);
  // An empty list is still a success and yields an empty array; the error is for an answer with no
  // list at all.
  if (list == nullptr) return fail(make_api_error(status, "响应没有工单列表", false, false));
  ordered_json tickets = ordered_json::array();
  for (const json& element : *list) {
    if (auto item = map_tickets(element)) tickets.push_back(std::move(*item));
  }
  return tickets;
}

ClientResult<TicketDetail> read_ticket(std::uint16_t status, const json& answer) {
  const json* data = json_member(answer, "data");
  // A null data yields no ticket, so the check below returns before *data is read for the
  // messages.
  auto ticket = data == nullptr ? std::nullopt : map_tickets(*data);
  if (!ticket) return fail(make_api_error(status, "响应没有工单详情", false, false));
  const json* messages = json_member(*data, "message");
  return TicketDetail{std::move(*ticket),
                      messages == nullptr ? ordered_json::array() : map_ticket_messages(*messages)};
}

std::string ticket_query(std::int64_t id) { return "id=" + std::to_string(id); }

ordered_json tickets_payload(ordered_json tickets) {
  ordered_json out;
  // Whatever is not an array becomes an empty one, so readers can iterate over the key without
  // checking its type.
  out["tickets"] = tickets.is_array() ? std::move(tickets) : ordered_json::array();
  return out;
}

ordered_json ticket_payload(ordered_json ticket, ordered_json messages) {
  ordered_json out;
  out["ticket"] = std::move(ticket);
  out["messages"] = messages.is_array() ? std::move(messages) : ordered_json::array();
  return out;
}

ClientResult<json> save_ticket_body(std::string_view subject, std::int64_t level, std::string_view message) {
  const std::string_view s = trim_white_space(subject);
  const std::string_view m = trim_white_space(message);
  // Emptiness is tested after trimming, so a subject or message of nothing but white space is
  // refused too. The accepted levels are 0, 1 and 2.
  if (level < 0 || level > 2 || s.empty() || m.empty()) {
    return fail(ClientError(ClientErrorKind::UndecodableContent));
  }
  json body = json::object();
  body["level"] = level;
  // The trimmed text is a view into the caller's buffer, so the body takes its own copy.
  body["message"] = std::string(m);
  body["subject"] = std::string(s);
  return body;
}

ClientResult<json> reply_ticket_body(std::int64_t id, std::string_view message) {
  const std::string_view m = trim_white_space(message);
  if (m.empty()) return fail(ClientError(ClientErrorKind::UndecodableContent));
  json body = json::object();
  body["id"] = id;
  body["message"] = std::string(m);
  return body;
}

json close_ticket_body(std::int64_t id) {
  json body = json::object();
  body["id"] = id;
  return body;
}

}  // namespace ticket
}  // namespace vorla
