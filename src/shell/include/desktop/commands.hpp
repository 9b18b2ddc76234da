// The bodies of the front end's 44 commands, one function each, and what they receive.
//
// How to add a command body
// -------------------------
// The command table (src/shell/dispatch_table.cpp) already names every command with its argument
// struct (desktop/command_args.hpp) and whether it runs on the main thread or as a task; it
// calls the body declared below. To write a body:
//   1. Define the declared function, with exactly this signature, in a file of your own
//      (in the folder of its concern, e.g. src/pages/shop_commands.cpp):
//        CommandReply cmd_load_plans(CommandContext& ctx, const NoArgs& args) { ... }
//   2. Answer a JSON value (`return reply;`, an nlohmann::ordered_json, keys in their order;
//      `return null_reply();` for null) or an error text that rejects the page's call
//      (`return vorla::fail(std::string("..."));`).
//   3. In the table, replace the command's `run_pending<Args>, true` with
//      `run_command<Args, &cmd_name>` and drop its name from kPendingCommands. The table names
//      the function itself: a body with another signature does not compile, a missing one does
//      not link, and a test checks the pending list against the table.
// Arguments are already read and checked (missing key or wrong type never reaches a body). Task
// bodies run on a worker thread of the async runtime (desktop/tasks.hpp): they may block on the
// network or wait for spawn_blocking jobs; an exception that escapes them ends the call with
// "task failed". Main-thread bodies hold up the window: keep them to small file work.
// Reach the session and the kernel only through ctx.state's Guarded values (copy, then work on
// the copy). Service-backed bodies turn a ClientError into "message"/"relogin" with
// handle_api_error (desktop/api_error.hpp).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.hpp"
#include "desktop/app_state.hpp"
#include "desktop/command_args.hpp"
#include "host/app.hpp"

namespace vorla::desktop {

// What a body answers: the reply value, or the error text that rejects the page's call.
using CommandReply = Result<nlohmann::ordered_json, std::string>;

// The null answer of commands that only act.
inline CommandReply null_reply() { return nlohmann::ordered_json(); }

// What every body receives besides its arguments. Both references outlive the call.
struct CommandContext {
  AppState& state;        // registered by setup_app
  host::AppHandle& app;   // opener (open_url), managed state, windows (main thread only)
};

// Shell (main thread unless noted).
CommandReply cmd_logout(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_load_prefs(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_open_https(CommandContext& ctx, const UrlArgs& args);
CommandReply cmd_load_local_profile(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_save_local_profile(CommandContext& ctx, const SaveLocalProfileArgs& args);
CommandReply cmd_load_connection_log(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_clear_connection_log(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_note_connection(CommandContext& ctx, const MessageArgs& args);
CommandReply cmd_uninstall_tun_helper(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_snooze_notice(CommandContext& ctx, const IdDayArgs& args);
CommandReply cmd_check_app_update(CommandContext& ctx, const CheckAppUpdateArgs& args);  // task

// Service account (tasks, except set_api_base on the main thread).
CommandReply cmd_login(CommandContext& ctx, const LoginArgs& args);
CommandReply cmd_register(CommandContext& ctx, const RegisterArgs& args);
CommandReply cmd_forget(CommandContext& ctx, const ForgetArgs& args);
CommandReply cmd_send_email_verify(CommandContext& ctx, const SendEmailVerifyArgs& args);
CommandReply cmd_refresh_home(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_select_api_base(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_set_api_base(CommandContext& ctx, const ApiBaseArgs& args);

// Proxy connection (tasks).
CommandReply cmd_load_nodes(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_connect_kernel(CommandContext& ctx, const ConnectKernelArgs& args);
CommandReply cmd_disconnect_kernel(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_kernel_status(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_set_kernel_mode(CommandContext& ctx, const ModeArgs& args);
CommandReply cmd_test_proxy_delay(CommandContext& ctx, const NameArgs& args);
CommandReply cmd_probe_exits(CommandContext& ctx, const ModeArgs& args);

// Account features (tasks, except dismiss_notice and note_notice_replay on the main thread).
CommandReply cmd_load_plans(CommandContext& ctx, const NoArgs& args);
CommandReply cmd_place_order(CommandContext& ctx, const PlaceOrderArgs& args);
CommandReply cmd_check_coupon(CommandContext& ctx, const CheckCouponArgs& args);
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
CommandReply cmd_dismiss_notice(CommandContext& ctx, const IdArgs& args);
CommandReply cmd_note_notice_replay(CommandContext& ctx, const IdDayArgs& args);

}  // namespace vorla::desktop
