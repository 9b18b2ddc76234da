// The ticket commands on the account command frame: the list, one ticket with its conversation,
// and the actions (open, reply, close).
#include <utility>

#include "client/ticket.hpp"
#include "desktop/pages/account_frame.hpp"
#include "desktop/pages/commands.hpp"

namespace vorla::desktop {

using nlohmann::ordered_json;

// Both outcomes share one payload shape: the empty array passed here builds it without tickets,
// and the callback builds it again from the list that was read.
CommandReply cmd_load_tickets(CommandContext& ctx, const NoArgs&) {
  return run_account_command(
      ctx.state, ticket::tickets_payload(ordered_json::array()),
      [](const AccountCall& call) -> AccountOutcome {
        auto answer = account_data(call, "GET", "/user/ticket/fetch");
        // An error from account_data is already in the form the frame takes and is returned
        // unchanged, while a read_tickets error must first go through answer_error.
        if (!answer) return std::move(answer).error();
        auto tickets = ticket::read_tickets(answer->status, answer->value);
        if (!tickets) return answer_error(std::move(tickets).error());
        return AccountSuccess{ticket::tickets_payload(std::move(tickets).value()), ""};
      });
}

// Uses the same fetch path as the list; only the query built from the id makes it a request for
// one ticket, so the answer needs read_ticket, not read_tickets.
CommandReply cmd_load_ticket(CommandContext& ctx, const IdArgs& args) {
  const std::int64_t id = args.id;
  return run_account_command(
      ctx.state, ticket::ticket_payload(nullptr, ordered_json::array()),
      [id](const AccountCall& call) -> AccountOutcome {
        auto answer = account_data(call, "GET", "/user/ticket/fetch", ticket::ticket_query(id));
        if (!answer) return std::move(answer).error();
        auto detail = ticket::read_ticket(answer->status, answer->value);
        if (!detail) return answer_error(std::move(detail).error());
        // Ticket and messages are moved out of detail, so it must not be read after this.
        return AccountSuccess{
            ticket::ticket_payload(std::move(detail->ticket), std::move(detail->messages)), ""};
      });
}

CommandReply cmd_save_ticket(CommandContext& ctx, const SaveTicketArgs& args) {
  // The callback holds args by reference, so it must run before this function returns; a deferred
  // call would need copies, as cmd_load_ticket makes of its id.
  return run_account_action(
      ctx.state, ticket::kSaveTicketDone, [&](const AccountCall& call) -> ClientStatus {
        auto body = ticket::save_ticket_body(args.subject, args.level, args.message);
        // A body that cannot be built ends the action here, before any POST is sent.
        if (!body) return fail(std::move(body).error());
        return account_action(call, "POST", "/user/ticket/save", std::nullopt,
                              std::move(body).value());
      });
}

CommandReply cmd_reply_ticket(CommandContext& ctx, const ReplyTicketArgs& args) {
  return run_account_action(ctx.state, ticket::kReplyTicketDone,
                            [&](const AccountCall& call) -> ClientStatus {
                              // Built from the ticket's id and the message; as with saving, a
                              // failure here means no request goes out.
                              auto body = ticket::reply_ticket_body(args.id, args.message);
                              if (!body) return fail(std::move(body).error());
                              return account_action(call, "POST", "/user/ticket/reply",
                                                    std::nullopt, std::move(body).value());
                            });
}

CommandReply cmd_close_ticket(CommandContext& ctx, const IdArgs& args) {
  return run_account_action(
      ctx.state, ticket::kCloseTicketDone, [&](const AccountCall& call) -> ClientStatus {
        // The close body comes from the id alone and has no error branch, so the POST is always
        // attempted once the callback runs.
        return account_action(call, "POST", "/user/ticket/close", std::nullopt,
                              ticket::close_ticket_body(args.id));
      });
}

}  // namespace vorla::desktop
