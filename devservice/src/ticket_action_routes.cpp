// The ticket actions of the dev service: "/user/ticket/save" {"level","message","subject"},
// "/user/ticket/reply" {"id","message"} and "/user/ticket/close" {"id"}, on each account's
// tickets in ShopState. Answers {"data": true}; a refusal is the service's own message.
#include <httplib.h>

#include "area_auth.hpp"
#include "shop_state.hpp"

namespace vorla::dev {
namespace {

using nlohmann::json;

// The order of the checks matters: the const operator[] needs an existing key, and
// get<std::string>() throws on other types. A text of only spaces passes.
bool has_text(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_string() &&
         !body[key].get<std::string>().empty();
}

// Accepts JSON integers only: 5 passes, while "5" and 5.0 are refused.
bool has_int(const json& body, const char* key) {
  return body.is_object() && body.contains(key) && body[key].is_number_integer();
}

// Searches only this account's tickets, so another account's id gives null just like an unknown
// one. The pointer leads into the vector and must not be kept across a push_back there.
DevTicket* find_ticket(ShopState& shop, const std::string& account, std::int64_t id) {
  for (auto& t : shop.tickets[account]) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

}  // namespace

void register_ticket_action_routes(httplib::Server& server, DevState& state,
                                   std::shared_ptr<ShopState> shop) {
  // Capturing the shared_ptr by value keeps the shop alive as long as the handler.
  api_route(server, state, "POST", "/user/ticket/save", [shop](DevState& st, const DevRequest& req) {
    const std::string* account = area_account(st, req);
    if (account == nullptr) return unauthorized_reply();
    const json& body = req.json;
    if (!has_text(body, "subject") || !has_text(body, "message") || !has_int(body, "level")) {
      return fail_reply(422, "工单主题、等级和内容不能为空");
    }
    const std::int64_t level = body["level"].get<std::int64_t>();
    if (level < 0 || level > 2) return fail_reply(422, "工单等级格式不正确");
    // An account may have one open ticket at a time. This check runs before next_ticket is
    // advanced, so a refused request uses up no id.
    for (const auto& t : shop->tickets[*account]) {
      if (t.status == 0) return fail_reply(400, "存在未关闭的工单");
    }
    DevTicket ticket;
    // One counter serves all accounts. Ids must stay unique across them because ticket_logs and
    // the staff answer control find a ticket by id alone.
    ticket.id = shop->next_ticket++;
    ticket.subject = body["subject"].get<std::string>();
    ticket.level = level;
    ticket.messages.push_back(body["message"].get<std::string>());
    shop->tickets[*account].push_back(std::move(ticket));
    return ok_reply(true);
  });
  api_route(server, state, "POST", "/user/ticket/reply", [shop](DevState& st, const DevRequest& req) {
    const std::string* account = area_account(st, req);
    if (account == nullptr) return unauthorized_reply();
    const json& body = req.json;
    if (!has_int(body, "id") || !has_text(body, "message")) return fail_reply(422, "参数错误");
    DevTicket* t = find_ticket(*shop, *account, body["id"].get<std::int64_t>());
    if (t == nullptr) return fail_reply(400, "工单不存在");
    if (t->status != 0) return fail_reply(400, "已关闭的工单无法回复");
    // Only ever append here: synced_log remembers how many messages it has copied. With user_seen
    // at 1 and two messages stored, it copies index 1 next, so inserting earlier would repeat or
    // skip a text.
    t->messages.push_back(body["message"].get<std::string>());
    return ok_reply(true);
  });
  api_route(server, state, "POST", "/user/ticket/close", [shop](DevState& st, const DevRequest& req) {
    const std::string* account = area_account(st, req);
    if (account == nullptr) return unauthorized_reply();
    const json& body = req.json;
    if (!has_int(body, "id")) return fail_reply(422, "参数错误");
    DevTicket* t = find_ticket(*shop, *account, body["id"].get<std::int64_t>());
    if (t == nullptr) return fail_reply(400, "工单不存在");
    // The ticket stays in the list with its messages. Closing it again succeeds too, and the
    // account may then open a new one.
    t->status = 1;
    return ok_reply(true);
  });
}

}  // namespace vorla::dev
