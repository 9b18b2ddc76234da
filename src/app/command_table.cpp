// The command table: the front end's 44 commands, each with its argument struct (its keys and
// kinds), where it runs and its body. Each row names its body function, so a body with another
// signature does not compile and a missing one does not link. Constant data; any thread.
#include "desktop/app/command_table.hpp"

#include <array>

#include "desktop/account/commands.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/connection/commands.hpp"
#include "desktop/pages/commands.hpp"
#include "desktop/shell/arg_reader.hpp"
#include "desktop/shell/commands.hpp"
#include "desktop/tun/commands.hpp"

namespace vorla::desktop {
namespace {

// Rows with this value run their body on the main thread, where the event loop also runs, so a
// slow body holds the window up until it returns. "logout" accepts that cost: it waits in
// disconnect_cleanup until the kernel has stopped, and its header requires the main thread.
constexpr auto kMain = RunsOn::MainThread;
// Rows with this value run as tasks on the async runtime, so a body can overlap main-thread
// commands and must reach shared state through its locks, as cmd_logout does with session.update.
// One still running at exit gets kEndGrace, 3000 ms, before end_program ends the process without
// running destructors.
constexpr auto kTask = RunsOn::Task;

// The array's length is deduced from its rows. A row's string is the name a caller puts in its
// InvokeCall, so it must stay unique and change together with the callers. The template arguments
// pair an argument struct with a body: "load_ticket" and "close_ticket" share IdArgs yet get
// separate run_command instantiations, while NoArgs marks a command that takes no arguments. For
// example, "load_plans" selects kTask and ends in cmd_load_plans.
constexpr std::array kCommandTable = {
    CommandEntry{"logout", kMain, &run_command<NoArgs, &cmd_logout>},
    CommandEntry{"load_prefs", kMain, &run_command<NoArgs, &cmd_load_prefs>},
    CommandEntry{"open_https", kMain, &run_command<UrlArgs, &cmd_open_https>},
    CommandEntry{"load_local_profile", kMain, &run_command<NoArgs, &cmd_load_local_profile>},
    CommandEntry{"save_local_profile", kMain,
                 &run_command<SaveLocalProfileArgs, &cmd_save_local_profile>},
    CommandEntry{"load_connection_log", kMain, &run_command<NoArgs, &cmd_load_connection_log>},
    CommandEntry{"clear_connection_log", kMain, &run_command<NoArgs, &cmd_clear_connection_log>},
    CommandEntry{"note_connection", kMain, &run_command<MessageArgs, &cmd_note_connection>},
    CommandEntry{"uninstall_tun_helper", kMain, &run_command<NoArgs, &cmd_uninstall_tun_helper>},
    CommandEntry{"snooze_notice", kMain, &run_command<IdDayArgs, &cmd_snooze_notice>},
    CommandEntry{"check_app_update", kTask,
                 &run_command<CheckAppUpdateArgs, &cmd_check_app_update>},
    CommandEntry{"login", kTask, &run_command<LoginArgs, &cmd_login>},
    CommandEntry{"register", kTask, &run_command<RegisterArgs, &cmd_register>},
    CommandEntry{"forget", kTask, &run_command<ForgetArgs, &cmd_forget>},
    CommandEntry{"send_email_verify", kTask,
                 &run_command<SendEmailVerifyArgs, &cmd_send_email_verify>},
    CommandEntry{"refresh_home", kTask, &run_command<NoArgs, &cmd_refresh_home>},
    CommandEntry{"select_api_base", kTask, &run_command<NoArgs, &cmd_select_api_base>},
    CommandEntry{"set_api_base", kMain, &run_command<ApiBaseArgs, &cmd_set_api_base>},
    CommandEntry{"load_nodes", kTask, &run_command<NoArgs, &cmd_load_nodes>},
    CommandEntry{"connect_kernel", kTask, &run_command<ConnectKernelArgs, &cmd_connect_kernel>},
    CommandEntry{"disconnect_kernel", kTask, &run_command<NoArgs, &cmd_disconnect_kernel>},
    CommandEntry{"kernel_status", kTask, &run_command<NoArgs, &cmd_kernel_status>},
    CommandEntry{"set_kernel_mode", kTask, &run_command<ModeArgs, &cmd_set_kernel_mode>},
    CommandEntry{"test_proxy_delay", kTask, &run_command<NameArgs, &cmd_test_proxy_delay>},
    CommandEntry{"probe_exits", kTask, &run_command<ModeArgs, &cmd_probe_exits>},
    CommandEntry{"load_plans", kTask, &run_command<NoArgs, &cmd_load_plans>},
    CommandEntry{"place_order", kTask, &run_command<PlaceOrderArgs, &cmd_place_order>},
    CommandEntry{"check_coupon", kTask, &run_command<CheckCouponArgs, &cmd_check_coupon>},
    CommandEntry{"checkout_order", kTask, &run_command<CheckoutOrderArgs, &cmd_checkout_order>},
    CommandEntry{"check_order", kTask, &run_command<TradeNoArgs, &cmd_check_order>},
    CommandEntry{"load_orders", kTask, &run_command<NoArgs, &cmd_load_orders>},
    CommandEntry{"load_order_detail", kTask, &run_command<TradeNoArgs, &cmd_load_order_detail>},
    CommandEntry{"cancel_order", kTask, &run_command<TradeNoArgs, &cmd_cancel_order>},
    CommandEntry{"load_payment_methods", kTask, &run_command<NoArgs, &cmd_load_payment_methods>},
    CommandEntry{"load_tickets", kTask, &run_command<NoArgs, &cmd_load_tickets>},
    CommandEntry{"load_ticket", kTask, &run_command<IdArgs, &cmd_load_ticket>},
    CommandEntry{"save_ticket", kTask, &run_command<SaveTicketArgs, &cmd_save_ticket>},
    CommandEntry{"reply_ticket", kTask, &run_command<ReplyTicketArgs, &cmd_reply_ticket>},
    CommandEntry{"close_ticket", kTask, &run_command<IdArgs, &cmd_close_ticket>},
    CommandEntry{"load_invite", kTask, &run_command<NoArgs, &cmd_load_invite>},
    CommandEntry{"load_traffic_log", kTask,
                 &run_command<LoadTrafficLogArgs, &cmd_load_traffic_log>},
    CommandEntry{"load_notices", kTask, &run_command<LoadNoticesArgs, &cmd_load_notices>},
    CommandEntry{"dismiss_notice", kMain, &run_command<IdArgs, &cmd_dismiss_notice>},
    CommandEntry{"note_notice_replay", kMain, &run_command<IdDayArgs, &cmd_note_notice_replay>},
};
// Because the length is deduced, adding a row makes it 45 and stops the build until this number is
// changed too; a row lost in an edit is caught the same way. It checks the count only, not the
// names or where they run.
static_assert(kCommandTable.size() == 44);

}  // namespace

// The span doesn't own the rows. It views an array with static storage, so copies stay valid for
// the whole run, including the one run_app captures in its invoke handler when
// RunOptions::commands is empty.
std::span<const CommandEntry> command_table() { return kCommandTable; }

// Returns false when no row has the call's name. run_app passes its chosen table to
// dispatch_command_in directly, so behaviour added only here would not reach calls made through
// its handler.
bool dispatch_command(host::InvokeCall& call) { return dispatch_command_in(command_table(), call); }

}  // namespace vorla::desktop
