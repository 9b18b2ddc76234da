// The ticket list of the dev service: GET "/user/ticket/fetch" (every ticket of the account,
// newest first) and GET "/user/ticket/fetch?id=N" (one ticket with its conversation under
// "message"), over the tickets that the shop area's ticket actions keep. The user's messages come
// from the shop's ticket record; staff answers are added by the control below. A message's time is
// when this area first saw it.
// Test control:
//   POST /__dev/tickets/answer {"id", "message"}: the staff answers ticket N
#include <httplib.h>

#include "area_auth.hpp"
#include "routes.hpp"
#include "shop_state.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Brings the conversation up to the shop's record: new tickets get their creation time, new user
// messages are appended in order.
TicketLog& synced_log(AccountAreas& areas, const DevTicket& ticket) {
  TicketLog& log = areas.ticket_logs[ticket.id];
  const std::int64_t now = area_now();
  if (log.created_at == 0) log.created_at = now;
  for (; log.user_seen < ticket.messages.size(); ++log.user_seen) {
    log.turns.push_back(TicketTurn{false, ticket.messages[log.user_seen], now});
  }
  return log;
}

ordered_json ticket_json(const DevTicket& ticket, const TicketLog& log) {
  const bool answered = !log.turns.empty() && log.turns.back().staff;
  const std::int64_t updated = log.turns.empty() ? log.created_at : log.turns.back().at;
  return {{"id", ticket.id},
          {"subject", ticket.subject},
          {"level", ticket.level},
          {"status", ticket.status},
          {"reply_status", answered ? 1 : 0},
          {"created_at", log.created_at},
          {"updated_at", updated}};
}

ordered_json conversation_json(const DevTicket& ticket, const TicketLog& log) {
  ordered_json out = ordered_json::array();
  std::int64_t n = 0;
  for (const TicketTurn& turn : log.turns) {
    out.push_back({{"id", ticket.id * 1000 + (++n)},
                   {"ticket_id", ticket.id},
                   {"is_me", turn.staff ? 0 : 1},
                   {"message", turn.text},
                   {"created_at", turn.at}});
  }
  return out;
}

DevReply no_store_reply() { return fail_reply(503, "ticket store not connected"); }

}  // namespace

void register_ticket_routes(httplib::Server& server, DevState& state) {
  api_route(server, state, "GET", "/user/ticket/fetch", [](DevState& s, const DevRequest& req) {
    const std::string* account = area_account(s, req);
    if (account == nullptr) return fail_reply(401, "未登录或登陆已过期");
    if (!s.areas.shop) return no_store_reply();
    const std::vector<DevTicket>& tickets = s.areas.shop->tickets[*account];
    if (req.params.count("id") == 0 && !(req.json.is_object() && req.json.contains("id"))) {
      ordered_json list = ordered_json::array();
      for (auto it = tickets.rbegin(); it != tickets.rend(); ++it) {
        list.push_back(ticket_json(*it, synced_log(s.areas, *it)));
      }
      return ok_reply(std::move(list));
    }
    const std::int64_t id = area_int_param(req, "id", -1);
    for (const DevTicket& t : tickets) {
      if (t.id != id) continue;
      const TicketLog& log = synced_log(s.areas, t);
      ordered_json data = ticket_json(t, log);
      data["message"] = conversation_json(t, log);
      return ok_reply(std::move(data));
    }
    return fail_reply(400, "工单不存在");
  });
  server.Post("/__dev/tickets/answer", [&state](const httplib::Request& req, httplib::Response& res) {
    const json fields = json::parse(req.body, nullptr, false);
    if (!fields.is_object() || !fields.contains("id") || !fields["id"].is_number_integer() ||
        !fields.contains("message") || !fields["message"].is_string()) {
      res.status = 400;
      return res.set_content("expected {\"id\": N, \"message\": \"..\"}", "text/plain");
    }
    const std::int64_t id = fields["id"].get<std::int64_t>();
    std::scoped_lock lock(state.mu);
    if (!state.areas.shop) {
      res.status = 503;
      return res.set_content("ticket store not connected", "text/plain");
    }
    for (const auto& [account, tickets] : state.areas.shop->tickets) {
      for (const DevTicket& t : tickets) {
        if (t.id != id) continue;
        synced_log(state.areas, t).turns.push_back(
            TicketTurn{true, fields["message"].get<std::string>(), area_now()});
        res.status = 204;
        return;
      }
    }
    res.status = 404;
    res.set_content("no such ticket", "text/plain");
  });
}

}  // namespace vorla::dev
