// The account pages' command bodies (tasks).
#pragma once

#include "desktop/shell/command.hpp"

namespace vorla::desktop {

// The replies come in two shapes: commands on run_account_command carry "relogin" and their
// payload keys, while the payload-free actions answer "ok" and "message" alone.
CommandReply cmd_load_plans(CommandContext& ctx, const NoArgs& args);
// Creates the order and then lists the payment methods in one call. When only the listing fails,
// "ok" is false but the trade number is in the reply, so a caller should look for it before
// placing the order again.
CommandReply cmd_place_order(CommandContext& ctx, const PlaceOrderArgs& args);
CommandReply cmd_check_coupon(CommandContext& ctx, const CheckCouponArgs& args);
// Needs ctx.app as well as ctx.state, because a "browser" answer is opened from here.
CommandReply cmd_checkout_order(CommandContext& ctx, const CheckoutOrderArgs& args);
CommandReply cmd_check_order(CommandContext& ctx, const TradeNoArgs& args);
CommandReply cmd_load_orders(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_load_order_detail(CommandContext& ctx, const TradeNoArgs& args);
CommandReply cmd_cancel_order(CommandContext& ctx, const TradeNoArgs& args);
CommandReply cmd_load_payment_methods(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_load_tickets(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_load_ticket(CommandContext& ctx, const IdArgs& args);
CommandReply cmd_save_ticket(CommandContext& ctx, const SaveTicketArgs& args);
CommandReply cmd_reply_ticket(CommandContext& ctx, const ReplyTicketArgs& args);
CommandReply cmd_close_ticket(CommandContext& ctx, const IdArgs& args);
CommandReply cmd_load_invite(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_load_traffic_log(CommandContext& ctx, const LoadTrafficLogArgs& args);
CommandReply cmd_load_notices(CommandContext& ctx, const LoadNoticesArgs& args);

}  // namespace vorla::desktop
