// The parsed arguments of the front end's commands: one plain struct per argument shape, with the
// camelCase key of each field in the page's order. The dispatcher reads the fields in that order
// from the call's argument object before a body runs; a body never sees a missing or mistyped
// argument. The field's C++ type is its argument kind:
//   std::string                 text (a JSON string)
//   std::int64_t                integer (a JSON integer within signed 64 bits; no fraction)
//   std::optional<std::string>  optional text (a missing key and null both mean none)
//   std::vector<std::int64_t>   list of integers
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vorla::desktop {

// Ties a JSON key to a pointer to member, so that read_args can store each value through
// parsed.*(field.member). T picks the read_arg overload, so a field of a type without an overload
// does not compile. The key is only a view and must outlive the table; the string literals used
// below do.
template <class S, class T>
struct ArgField {
  std::string_view key;
  T S::*member;
};
// Deduces S and T from the member pointer, so the fields() tables need not spell them out.
template <class S, class T>
constexpr ArgField<S, T> arg(std::string_view key, T S::*member) {
  return {key, member};
}

// Commands without arguments.
struct NoArgs {
  // With an empty tuple the fold in read_args has no operands and no error is set, so the call's
  // argument object is never looked at.
  static constexpr auto fields() { return std::tuple{}; }
};

struct UrlArgs {  // open_https
  std::string url;
  static constexpr auto fields() { return std::tuple{arg("url", &UrlArgs::url)}; }
};

struct SaveLocalProfileArgs {
  std::string email, nickname, avatar_data_url;
  static constexpr auto fields() {
    // Order decides which error the page sees: if nickname is missing and avatarDataUrl is a
    // number, the rejection names nickname and the avatar is not read. A member left out of this
    // tuple would stay empty without any error.
    return std::tuple{arg("email", &SaveLocalProfileArgs::email),
                      arg("nickname", &SaveLocalProfileArgs::nickname),
                      arg("avatarDataUrl", &SaveLocalProfileArgs::avatar_data_url)};
  }
};

struct MessageArgs {  // note_connection
  std::string message;
  static constexpr auto fields() { return std::tuple{arg("message", &MessageArgs::message)}; }
};

struct IdArgs {  // load_ticket, close_ticket, dismiss_notice
  // The 0 only fills the struct before reading. A missing id rejects the call, so a body that sees
  // 0 was sent 0.
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{arg("id", &IdArgs::id)}; }
};

struct IdDayArgs {  // snooze_notice, note_notice_replay
  std::int64_t id = 0;
  // Checked only to be text; the form of the day is not checked at this stage.
  std::string day;
  static constexpr auto fields() {
    return std::tuple{arg("id", &IdDayArgs::id), arg("day", &IdDayArgs::day)};
  }
};

struct CheckAppUpdateArgs {
  std::string current;
  static constexpr auto fields() {
    return std::tuple{arg("current", &CheckAppUpdateArgs::current)};
  }
};

struct LoginArgs {
  std::string email, password, api_base;
  static constexpr auto fields() {
    return std::tuple{arg("email", &LoginArgs::email), arg("password", &LoginArgs::password),
                      arg("apiBase", &LoginArgs::api_base)};
  }
};

struct RegisterArgs {
  std::string email, password, confirm_password, email_code, invite_code, api_base;
  static constexpr auto fields() {
    // All six members are strings, so pairing a key with the wrong one still compiles and fills
    // the wrong field. Whether the two passwords match is not compared here.
    return std::tuple{arg("email", &RegisterArgs::email),
                      arg("password", &RegisterArgs::password),
                      arg("confirmPassword", &RegisterArgs::confirm_password),
                      arg("emailCode", &RegisterArgs::email_code),
                      arg("inviteCode", &RegisterArgs::invite_code),
                      arg("apiBase", &RegisterArgs::api_base)};
  }
};

struct ForgetArgs {
  std::string email, password, confirm_password, email_code, api_base;
  static constexpr auto fields() {
    return std::tuple{arg("email", &ForgetArgs::email), arg("password", &ForgetArgs::password),
                      arg("confirmPassword", &ForgetArgs::confirm_password),
                      arg("emailCode", &ForgetArgs::email_code),
                      arg("apiBase", &ForgetArgs::api_base)};
  }
};

struct SendEmailVerifyArgs {
  std::string email, api_base;
  static constexpr auto fields() {
    return std::tuple{arg("email", &SendEmailVerifyArgs::email),
                      arg("apiBase", &SendEmailVerifyArgs::api_base)};
  }
};

struct ApiBaseArgs {  // set_api_base
  // Arrives as the page sent it, while save_api_base expects a base already normalised.
  std::string api_base;
  static constexpr auto fields() { return std::tuple{arg("apiBase", &ApiBaseArgs::api_base)}; }
};

struct ConnectKernelArgs {
  // Any text passes the reader, even "direct", for which parse_connection_mode gives none.
  std::string mode, node_name;
  static constexpr auto fields() {
    return std::tuple{arg("mode", &ConnectKernelArgs::mode),
                      arg("nodeName", &ConnectKernelArgs::node_name)};
  }
};

struct ModeArgs {  // set_kernel_mode, probe_exits
  std::string mode;
  static constexpr auto fields() { return std::tuple{arg("mode", &ModeArgs::mode)}; }
};

struct NameArgs {  // test_proxy_delay
  std::string name;
  static constexpr auto fields() { return std::tuple{arg("name", &NameArgs::name)}; }
};

struct PlaceOrderArgs {
  std::int64_t plan_id = 0;
  std::string period;
  // The only argument in these structs that may be absent: without couponCode the order still
  // reaches the body, holding nullopt, whereas a missing planId or period rejects it.
  std::optional<std::string> coupon_code;
  static constexpr auto fields() {
    return std::tuple{arg("planId", &PlaceOrderArgs::plan_id),
                      arg("period", &PlaceOrderArgs::period),
                      arg("couponCode", &PlaceOrderArgs::coupon_code)};
  }
};

struct CheckCouponArgs {
  std::string code;
  std::int64_t plan_id = 0;
  std::string period;
  // A whole number of cents: 1250 is read, 1250.5 rejects the call.
  std::int64_t list_cents = 0;
  static constexpr auto fields() {
    return std::tuple{arg("code", &CheckCouponArgs::code), arg("planId", &CheckCouponArgs::plan_id),
                      arg("period", &CheckCouponArgs::period),
                      arg("listCents", &CheckCouponArgs::list_cents)};
  }
};

struct CheckoutOrderArgs {
  // Text, so leading zeros survive and a long number cannot overflow; a bare JSON number is
  // refused.
  std::string trade_no;
  std::int64_t method = 0;
  static constexpr auto fields() {
    return std::tuple{arg("tradeNo", &CheckoutOrderArgs::trade_no),
                      arg("method", &CheckoutOrderArgs::method)};
  }
};

struct TradeNoArgs {  // check_order, load_order_detail, cancel_order
  std::string trade_no;
  static constexpr auto fields() { return std::tuple{arg("tradeNo", &TradeNoArgs::trade_no)}; }
};

struct SaveTicketArgs {
  std::string subject;
  // Its range is not checked here; any signed 64-bit integer reaches the body.
  std::int64_t level = 0;
  std::string message;
  static constexpr auto fields() {
    return std::tuple{arg("subject", &SaveTicketArgs::subject),
                      arg("level", &SaveTicketArgs::level),
                      arg("message", &SaveTicketArgs::message)};
  }
};

struct ReplyTicketArgs {
  std::int64_t id = 0;
  std::string message;
  static constexpr auto fields() {
    return std::tuple{arg("id", &ReplyTicketArgs::id), arg("message", &ReplyTicketArgs::message)};
  }
};

struct LoadTrafficLogArgs {
  // Both are signed, so negative values pass the reader.
  std::int64_t offset_secs = 0, now_unix = 0;
  static constexpr auto fields() {
    return std::tuple{arg("offsetSecs", &LoadTrafficLogArgs::offset_secs),
                      arg("nowUnix", &LoadTrafficLogArgs::now_unix)};
  }
};

struct LoadNoticesArgs {
  std::string today;
  // Not optional: with nothing hidden the page must still send [], since a missing key rejects the
  // call.
  std::vector<std::int64_t> session_hidden;
  static constexpr auto fields() {
    return std::tuple{arg("today", &LoadNoticesArgs::today),
                      arg("sessionHidden", &LoadNoticesArgs::session_hidden)};
  }
};

}  // namespace vorla::desktop
