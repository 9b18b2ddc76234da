// Default bodies of the commands whose owning subsystems are not built yet. Each is a weak
// definition: the body written later in its own file (same name, same signature) replaces it at
// link time, and this line can then be deleted. Until then the call is answered through the
// usual path with the NotImplemented message ("该步骤尚未实现。").
#include "client/errors.hpp"
#include "desktop/commands.hpp"

namespace vorla::desktop {
namespace {

CommandReply not_implemented() {
  return fail(client_error_message(ClientError(ClientErrorKind::NotImplemented)).message);
}

}  // namespace

[[gnu::weak]] CommandReply cmd_login(CommandContext&, const LoginArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_register(CommandContext&, const RegisterArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_forget(CommandContext&, const ForgetArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_send_email_verify(CommandContext&, const SendEmailVerifyArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_refresh_home(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_select_api_base(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_set_api_base(CommandContext&, const ApiBaseArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_nodes(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_connect_kernel(CommandContext&, const ConnectKernelArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_disconnect_kernel(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_kernel_status(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_set_kernel_mode(CommandContext&, const ModeArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_test_proxy_delay(CommandContext&, const NameArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_probe_exits(CommandContext&, const ModeArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_plans(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_place_order(CommandContext&, const PlaceOrderArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_check_coupon(CommandContext&, const CheckCouponArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_checkout_order(CommandContext&, const CheckoutOrderArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_check_order(CommandContext&, const TradeNoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_orders(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_order_detail(CommandContext&, const TradeNoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_cancel_order(CommandContext&, const TradeNoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_payment_methods(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_tickets(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_ticket(CommandContext&, const IdArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_save_ticket(CommandContext&, const SaveTicketArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_reply_ticket(CommandContext&, const ReplyTicketArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_close_ticket(CommandContext&, const IdArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_invite(CommandContext&, const NoArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_traffic_log(CommandContext&, const LoadTrafficLogArgs&) {
  return not_implemented();
}
[[gnu::weak]] CommandReply cmd_load_notices(CommandContext&, const LoadNoticesArgs&) {
  return not_implemented();
}

}  // namespace vorla::desktop
