// load_tickets and load_ticket: the ticket list and one ticket with its conversation, on the
// account command frame. The ticket actions live beside the shop's commands.
#include <utility>

#include "client/ticket.hpp"
#include "desktop/pages/account_frame.hpp"
#include "desktop/pages/commands.hpp"

namespace vorla::desktop {

using nlohmann::ordered_json;

CommandReply cmd_load_tickets(CommandContext& ctx, const NoArgs&) {
  return run_account_command(
      ctx.state, ticket::tickets_payload(ordered_json::array()),
      [](const AccountCall& call) -> AccountOutcome {
        auto answer = account_data(call, "GET", "/user/ticket/fetch");
        if (!answer) return std::move(answer).error();
        auto tickets = ticket::read_tickets(answer->status, answer->value);
        if (!tickets) return answer_error(std::move(tickets).error());
        return AccountSuccess{ticket::tickets_payload(std::move(tickets).value()), ""};
      });
}

CommandReply cmd_load_ticket(CommandContext& ctx, const IdArgs& args) {
  const std::int64_t id = args.id;
  return run_account_command(
      ctx.state, ticket::ticket_payload(nullptr, ordered_json::array()),
      [id](const AccountCall& call) -> AccountOutcome {
        auto answer = account_data(call, "GET", "/user/ticket/fetch", ticket::ticket_query(id));
        if (!answer) return std::move(answer).error();
        auto detail = ticket::read_ticket(answer->status, answer->value);
        if (!detail) return answer_error(std::move(detail).error());
        return AccountSuccess{
            ticket::ticket_payload(std::move(detail->ticket), std::move(detail->messages)), ""};
      });
}

}  // namespace vorla::desktop
