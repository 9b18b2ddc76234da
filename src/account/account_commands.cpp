// Command bodies of the account road: login, register, forget, send_email_verify, refresh_home
// and set_api_base (select_api_base is in api_race.cpp).
#include "desktop/account/account_commands.hpp"

#include "base/ascii.hpp"
#include "base/white_space.hpp"
#include "client/account.hpp"
#include "client/api_base.hpp"
#include "client/security.hpp"
#include "desktop/account/commands.hpp"
#include "desktop/prefetch/prefetch.hpp"
#include "desktop/shell/local_files.hpp"

namespace vorla::desktop {
namespace {

// Turns account forms into service requests and their outcomes into JSON replies. A command that
// sends a form first checks its fields where it has such checks, then normalises and stores the
// API base, and only then makes the request with the normalised base. Login and register continue
// through signed_in to the session set-up and answer with a home reply, while forget and
// send_email_verify answer with just ok and a message. These report failures inside the reply;
// cmd_set_api_base fails the command itself. A stored base stays stored even if the request after
// it fails.
nlohmann::ordered_json action_reply(bool ok, const std::string& message) {
  nlohmann::ordered_json r;
  r["ok"] = ok;
  r["message"] = message;
  return r;
}

// The form checks shared by register and forget, in their fixed order; the first failing text.
std::optional<std::string> code_form_problem(std::string_view email, const std::string& password,
                                             const std::string& confirm,
                                             std::string_view email_code) {
  if (trim_white_space(email).empty()) return "请填写邮箱。";
  // Only a truly empty password is refused; one made of spaces passes, since spaces may be part of
  // it.
  if (password.empty()) return "请填写密码。";
  if (password != confirm) return "两次输入的密码不一致。";  // byte for byte, never trimmed
  if (trim_white_space(email_code).empty()) return "请填写邮箱验证码。";
  return std::nullopt;
}

// Normalises the form's base and stores it; the failure's text otherwise.
Result<std::string, std::string> store_base(AppState& state, const std::string& api_base) {
  ClientResult<std::string> base = normalize_api_base(api_base);
  if (!base) return fail(client_error_message(base.error()).message);
  // The normalised form is saved, not the typed one, so the file matches the base used for the
  // request.
  if (Status<std::string> saved = save_api_base(state.data_dir, *base); !saved) {
    return fail("无法保存 API 基址：" + saved.error());
  }
  return std::move(base).value();
}

// The base could not be normalised (reply with the form's text) or not be stored (reply with the
// normalised one): both come before any request.
HomeReply base_failure(const std::string& given, const std::string& message) {
  // Normalising again tells the two failures apart: if it succeeds here, storing was the step that
  // failed.
  ClientResult<std::string> base = normalize_api_base(given);
  return failed_home_reply(base ? *base : given, message, false, "");
}

// Shared ending of login and register. A refused request becomes a failed reply with an empty
// e-mail and leaves the held session alone. An answer goes to set_up_session, which stores the
// session and is given start_prefetch to call afterwards.
HomeReply signed_in(CommandContext& ctx, ClientResult<LoginAnswer> answer, const std::string& base,
                    const std::string& email, const char* success, const char* failure) {
  if (!answer) {
    ClientErrorMessage text = client_error_message(answer.error());
    return failed_home_reply(base, failure + text.message, text.relogin, "");
  }
  return set_up_session(ctx.state, *answer, base, email, success, &start_prefetch);
}

}  // namespace

Status<std::string> move_to_api_base(AppState& state, const std::string& base) {
  // The base file comes first; if it cannot be written, the held session keeps its old base.
  if (Status<std::string> saved = save_api_base(state.data_dir, base); !saved) return saved;
  // The session file is written under the session lock, so a sign-out cannot interleave.
  return state.session.update([&](std::optional<Session>& held) -> Status<std::string> {
    // With nobody signed in there is no session to change, and the saved base alone is a success.
    if (!held) return {};
    held->api_base = base;
    return save_session_file(state.data_dir, *held);
  });
}

// Has no form checks of its own. The trimmed e-mail goes into both the request and the session,
// and the password is passed on as typed.
CommandReply cmd_login(CommandContext& ctx, const LoginArgs& args) {
  Result<std::string, std::string> base = store_base(ctx.state, args.api_base);
  if (!base) return serialize_home_reply(base_failure(args.api_base, base.error()));
  const std::string email(trim_white_space(args.email));
  ClientResult<LoginAnswer> answer =
      passport_login(*base, security_config_from_env(*base), email, args.password);
  return serialize_home_reply(
      signed_in(ctx, std::move(answer), *base, email, "登录成功。", "登录失败。"));
}

CommandReply cmd_register(CommandContext& ctx, const RegisterArgs& args) {
  // Runs before store_base, so a form with a missing field changes nothing on disk. The reply then
  // carries the base as typed, because it has not been normalised yet.
  if (auto problem =
          code_form_problem(args.email, args.password, args.confirm_password, args.email_code)) {
    return serialize_home_reply(failed_home_reply(args.api_base, *problem, false, ""));
  }
  Result<std::string, std::string> base = store_base(ctx.state, args.api_base);
  if (!base) return serialize_home_reply(base_failure(args.api_base, base.error()));
  const std::string email(trim_white_space(args.email));
  // A blank invite code is sent as no code at all, not as an empty one. The view points into args,
  // which outlives the request.
  const std::string_view invite = trim_white_space(args.invite_code);
  ClientResult<LoginAnswer> answer = passport_register(
      *base, security_config_from_env(*base), email, args.password, args.email_code,
      invite.empty() ? std::nullopt : std::optional<std::string_view>(invite));
  return serialize_home_reply(
      signed_in(ctx, std::move(answer), *base, email, "注册成功。", "注册失败。"));
}

// Creates no session: after a reset the user still has to sign in, as the success text says. Form
// problems are reported before the base is stored.
CommandReply cmd_forget(CommandContext& ctx, const ForgetArgs& args) {
  if (auto problem =
          code_form_problem(args.email, args.password, args.confirm_password, args.email_code)) {
    return action_reply(false, *problem);
  }
  Result<std::string, std::string> base = store_base(ctx.state, args.api_base);
  if (!base) return action_reply(false, base.error());
  ClientStatus done = passport_forget(*base, security_config_from_env(*base), args.email,
                                      args.password, args.email_code);
  if (!done) return action_reply(false, "重置失败。" + client_error_message(done.error()).message);
  return action_reply(true, "密码已重置。请用新密码登录。");
}

// Needs only the e-mail, since the code it requests is what the register and forget forms ask for
// later.
CommandReply cmd_send_email_verify(CommandContext& ctx, const SendEmailVerifyArgs& args) {
  if (trim_white_space(args.email).empty()) return action_reply(false, "请填写邮箱。");
  Result<std::string, std::string> base = store_base(ctx.state, args.api_base);
  if (!base) return action_reply(false, base.error());
  ClientStatus sent =
      passport_send_email_verify(*base, security_config_from_env(*base), args.email);
  if (!sent)
    return action_reply(false, "验证码发送失败。" + client_error_message(sent.error()).message);
  return action_reply(true, "验证码已发送，请查收邮箱。");
}

// Takes no input: the base and credentials come from the held session, and being signed out is
// reported in the reply.
CommandReply cmd_refresh_home(CommandContext& ctx, const NoArgs&) {
  return serialize_home_reply(refresh_home(ctx.state));
}

// Unlike store_base, this also moves a held session to the new base, so later refreshes use it. On
// success it returns the normalised base, which may differ from what was typed.
CommandReply cmd_set_api_base(CommandContext& ctx, const ApiBaseArgs& args) {
  ClientResult<std::string> base = normalize_api_base(args.api_base);
  if (!base) return fail(client_error_message(base.error()).message);
  if (Status<std::string> moved = move_to_api_base(ctx.state, *base); !moved) {
    return fail(moved.error());
  }
  return nlohmann::ordered_json(*base);
}

}  // namespace vorla::desktop
