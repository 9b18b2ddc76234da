// The shop's command bodies. Each is the account command frame around its own request; the
// answers are read by the pure readers of client/shop.hpp and client/orders.hpp.
#include "desktop/pages/shop_commands.hpp"

#include <utility>

#include "client/orders.hpp"
#include "client/shop.hpp"
#include "desktop/pages/commands.hpp"

namespace vorla::desktop {
namespace {

using nlohmann::ordered_json;

// Builds both the success payload and the failure form, so a reply from cmd_load_orders has the
// "orders" key either way; on failure it is an empty array.
ordered_json orders_payload(ordered_json orders) {
  ordered_json out;
  out["orders"] = std::move(orders);
  return out;
}

// The failure form passes nullptr, so a failed reply holds "order": null rather than leaving the
// key out.
ordered_json order_detail_payload(ordered_json order) {
  ordered_json out;
  out["order"] = std::move(order);
  return out;
}

constexpr std::string_view kOrderCancelled = "订单已取消。";
// A prefix, not a whole message: open_payment_link appends the opener's own error directly behind
// the full stop, with no separator.
constexpr std::string_view kBrowserFailed = "无法用系统浏览器打开收银台。";

}  // namespace

// Shared by cmd_place_order and cmd_load_payment_methods. The error it returns is ready for the
// frame, so callers hand it on without another answer_error.
ClientResult<ordered_json> fetch_payment_methods(const AccountCall& call) {
  auto answer = account_data(call, "GET", "/user/order/getPaymentMethod");
  // Errors of account_data have already had their hint rewritten where that applies, so they go on
  // as they are. Only a reader's error, as below, still needs answer_error. The other commands
  // here follow the same split.
  if (!answer) return fail(std::move(answer).error());
  auto methods = shop::read_payment_methods(answer.value().status, answer.value().value);
  if (!methods) return fail(answer_error(std::move(methods).error()));
  return std::move(methods).value();
}

Status<std::string> open_payment_link(host::AppHandle& app, std::string_view url) {
  auto target = shop::payment_link_to_open(url);
  if (!target) return fail(std::move(target).error());
  if (auto opened = app.open_url(target.value()); !opened) {
    return fail(std::string(kBrowserFailed) + opened.error());
  }
  return {};
}

CommandReply cmd_load_plans(CommandContext& ctx, const NoArgs&) {
  // The first payload is the failure form, an empty plan list built by the same function as the
  // success payload, so the page reads the same keys in both cases.
  return run_account_command(
      ctx.state, shop::plans_payload(ordered_json::array()),
      [](const AccountCall& call) -> AccountOutcome {
        auto answer = account_data(call, "GET", "/user/plan/fetch");
        if (!answer) return std::move(answer).error();
        auto plans = shop::read_plans(answer.value().status, answer.value().value);
        if (!plans) return answer_error(std::move(plans).error());
        return AccountSuccess{shop::plans_payload(std::move(plans).value()), ""};
      });
}

CommandReply cmd_load_orders(CommandContext& ctx, const NoArgs&) {
  return run_account_command(ctx.state, orders_payload(ordered_json::array()),
                             [](const AccountCall& call) -> AccountOutcome {
                               auto answer = account_data(call, "GET", "/user/order/fetch");
                               if (!answer) return std::move(answer).error();
                               auto orders =
                                   shop::read_orders(answer.value().status, answer.value().value);
                               // A reader gets the HTTP status along with the value because a
                               // missing part becomes an Api error that quotes it.
                               if (!orders) return answer_error(std::move(orders).error());
                               return AccountSuccess{orders_payload(std::move(orders).value()), ""};
                             });
}

CommandReply cmd_load_order_detail(CommandContext& ctx, const TradeNoArgs& args) {
  // Capturing `args` by reference is sound because the frame returns the finished reply by value:
  // the work has ended before this function returns.
  return run_account_command(
      ctx.state, order_detail_payload(nullptr), [&](const AccountCall& call) -> AccountOutcome {
        // Checked inside the work, not before the frame, so a missing session or a refused base is
        // reported first. A bad trade number ends here with no request sent.
        auto trade_no = shop::check_trade_no(args.trade_no);
        if (!trade_no) return std::move(trade_no).error();
        // From here on the checked value is used, not args.trade_no. It is encoded for the query,
        // and account_data expects that text without a leading "?".
        auto answer = account_data(call, "GET", "/user/order/detail",
                                   shop::encode_trade_no_query(trade_no.value()));
        if (!answer) return std::move(answer).error();
        auto order = shop::read_order_detail(answer.value().status, answer.value().value);
        if (!order) return answer_error(std::move(order).error());
        return AccountSuccess{order_detail_payload(std::move(order).value()), ""};
      });
}

CommandReply cmd_cancel_order(CommandContext& ctx, const TradeNoArgs& args) {
  // The success text is fixed and the service's payload is not read. The page has to load the
  // orders again to see the new state.
  return run_account_action(
      ctx.state, kOrderCancelled, [&](const AccountCall& call) -> ClientStatus {
        auto trade_no = shop::check_trade_no(args.trade_no);
        if (!trade_no) return fail(std::move(trade_no).error());
        nlohmann::json body = {{"trade_no", trade_no.value()}};
        return account_action(call, "POST", "/user/order/cancel", std::nullopt, std::move(body));
      });
}

CommandReply cmd_place_order(CommandContext& ctx, const PlaceOrderArgs& args) {
  return run_account_command(
      ctx.state, shop::payment_methods_payload("", ordered_json::array()),
      [&](const AccountCall& call) -> AccountOutcome {
        // The period is the one argument checked before the order is sent; the plan id and the
        // optional coupon code go into the body as given, for the service to judge.
        auto period = shop::check_place_period(args.period);
        if (!period) return std::move(period).error();
        auto answer =
            account_data(call, "POST", "/user/order/save", std::nullopt,
                         shop::place_order_body(args.plan_id, period.value(), args.coupon_code));
        if (!answer) return std::move(answer).error();
        // Must be read before the methods are requested: both the success reply and the failure
        // reply below need the number. If it cannot be read, the command ends in the plain failure
        // form with an empty trade number, although the service accepted the request.
        auto trade_no = shop::read_trade_no(answer.value().status, answer.value().value);
        if (!trade_no) return answer_error(std::move(trade_no).error());
        auto methods = fetch_payment_methods(call);
        if (!methods) {
          // The order exists now: the page keeps its trade number and can pay it later.
          return AccountFailure{
              std::move(methods).error(), "", false,
              shop::payment_methods_payload(trade_no.value(), ordered_json::array())};
        }
        // The trade number is moved only here, on the last path that uses it; the failure branch
        // above copies it.
        return AccountSuccess{
            shop::payment_methods_payload(std::move(trade_no).value(), std::move(methods).value()),
            ""};
      });
}

CommandReply cmd_load_payment_methods(CommandContext& ctx, const NoArgs&) {
  return run_account_command(
      ctx.state, shop::payment_methods_payload("", ordered_json::array()),
      [](const AccountCall& call) -> AccountOutcome {
        auto methods = fetch_payment_methods(call);
        if (!methods) return std::move(methods).error();
        // The trade number stays empty because this listing belongs to no particular order; the
        // page must already hold the number it wants to pay.
        return AccountSuccess{shop::payment_methods_payload("", std::move(methods).value()), ""};
      });
}

CommandReply cmd_check_coupon(CommandContext& ctx, const CheckCouponArgs& args) {
  // The failure form pairs 0 with the page's own list price. With list_cents 1000, a failed check
  // answers with the pair {0, 1000}, so the page still has a price to show.
  return run_account_command(
      ctx.state, shop::coupon_payload({0, args.list_cents}),
      [&](const AccountCall& call) -> AccountOutcome {
        // The list price is checked together with the code and the period, because read_coupon
        // later works with it. Refused input sends nothing.
        if (auto input = shop::check_coupon_input(args.code, args.period, args.list_cents);
            !input) {
          return std::move(input).error();
        }
        auto answer = account_data(call, "POST", "/user/coupon/check", std::nullopt,
                                   shop::coupon_body(args.code, args.period, args.plan_id));
        if (!answer) return std::move(answer).error();
        // The list price is not part of the request body; it joins the service's answer only here,
        // so the resulting amounts depend on the price the page passed in.
        auto amounts =
            shop::read_coupon(answer.value().status, answer.value().value, args.list_cents);
        if (!amounts) return answer_error(std::move(amounts).error());
        return AccountSuccess{shop::coupon_payload(amounts.value()), ""};
      });
}

CommandReply cmd_checkout_order(CommandContext& ctx, const CheckoutOrderArgs& args) {
  host::AppHandle& app = ctx.app;
  return run_account_command(
      ctx.state, shop::checkout_payload("", ""), [&](const AccountCall& call) -> AccountOutcome {
        // This must precede the POST, which starts the payment at the service; after that point a
        // failure can no longer be treated as if nothing had happened.
        auto trade_no = shop::check_trade_no(args.trade_no);
        if (!trade_no) return std::move(trade_no).error();
        nlohmann::json body = {{"method", args.method}, {"trade_no", trade_no.value()}};
        auto answer =
            account_data(call, "POST", "/user/order/checkout", std::nullopt, std::move(body));
        if (!answer) return std::move(answer).error();
        auto plan = shop::read_checkout(answer.value().status, answer.value().value);
        if (!plan) return answer_error(std::move(plan).error());
        shop::CheckoutPlan next = std::move(plan).value();
        // Only the kind "browser" causes an action here. Any other kind the reader accepted goes
        // to the page with its data as a success, and handling it is left to the page.
        if (next.kind == "browser") {
          // The address is lent as a view and not moved, since both returns below still put it in
          // the payload.
          if (auto opened = open_payment_link(app, next.data); !opened) {
            // The payment is started at the service; the page still gets the address. Not a
            // service error, so the session is not touched.
            return AccountFailure{
                std::nullopt, std::move(opened).error(), false,
                shop::checkout_payload(std::move(next.kind), std::move(next.data))};
          }
        }
        return AccountSuccess{shop::checkout_payload(std::move(next.kind), std::move(next.data)),
                              ""};
      });
}

CommandReply cmd_check_order(CommandContext& ctx, const TradeNoArgs& args) {
  // The failure form uses -1 with an empty action, so a failed check does not pass for a status
  // the service reported.
  return run_account_command(
      ctx.state, shop::order_status_payload(-1, ""),
      [&](const AccountCall& call) -> AccountOutcome {
        auto trade_no = shop::check_trade_no(args.trade_no);
        if (!trade_no) return std::move(trade_no).error();
        // Asks once and returns; nothing here waits or repeats, so a page following a payment has
        // to call again.
        auto answer = account_data(call, "GET", "/user/order/check",
                                   shop::encode_trade_no_query(trade_no.value()));
        if (!answer) return std::move(answer).error();
        auto status = shop::read_order_status(answer.value().status, answer.value().value);
        if (!status) return answer_error(std::move(status).error());
        return AccountSuccess{
            shop::order_status_payload(status.value().status, std::move(status.value().action)),
            ""};
      });
}

}  // namespace vorla::desktop
