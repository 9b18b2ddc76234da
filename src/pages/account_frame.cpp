/*
 * Runs one signed-in request or a chain of them for a command and turns the result into the JSON
 * reply. A command enters through run_account_command or run_account_action, which copy the
 * session into an AccountCall and hand it to the caller's work. The work sends its requests with
 * account_data or account_action and returns a success or an error. Errors from the server or the
 * connection then pass through handle_api_error, which needs the app state and decides the message
 * and the re-login flag; failures before the work starts skip it.
 */
#include "desktop/pages/account_frame.hpp"

#include <utility>

#include "client/answer_checks.hpp"
#include "client/api_base.hpp"
#include "client/security.hpp"
#include "client/shop.hpp"
#include "desktop/account/api_error.hpp"

namespace vorla::desktop {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Steps 2 and 3: the session copy (the lock lives only inside get()) and its normalised base.
// The failure is already the reply's message and flag: neither case goes through
// handle_api_error, so the session and its files are left as they are.
Result<AccountCall, ClientErrorMessage> begin_call(AppState& state) {
  std::optional<Session> session = state.session.get();
  // Only a missing session sets the re-login flag. A base address that cannot be normalised gives
  // its message with the flag off.
  if (!session) return fail(ClientErrorMessage{std::string(kNotSignedIn), true});
  auto base = normalize_api_base(session->api_base);
  if (!base) return fail(ClientErrorMessage{client_error_message(base.error()).message, false});
  return AccountCall{std::move(base).value(), SessionAuth{session->auth_data, session->token}};
}

ClientResult<RawResponse> send(const AccountCall& call, std::string_view method,
                               std::string_view path, std::optional<std::string> query,
                               const std::optional<json>& body) {
  ApiRequest request;
  if (body) {
    // dump() throws on a string that is not valid UTF-8. That is reported as a transport error,
    // and no request is sent.
    try {
      request.body = body->dump();  // nlohmann::json keeps its keys sorted
    } catch (const json::exception& e) {
      return fail(ClientError::transport(e.what()));
    }
  }
  request.base = call.base;
  request.auth = call.auth;
  request.method = std::string(method);
  request.path = std::string(path);
  request.query = std::move(query);
  return api_request(request, security_config_from_env(request.base));
}

// The work's exceptions stop here: an answer that made a reader throw is as unreadable as one of
// the wrong shape.
AccountOutcome run_work(const AccountWork& work, const AccountCall& call) {
  try {
    return work(call);
  } catch (...) {
    return ClientError(ClientErrorKind::UnexpectedShape);
  }
}

// ordered_json keeps the order of insertion, so "ok" comes before "message" in the reply.
ordered_json action_reply(bool ok, std::string message) {
  ordered_json out;
  out["ok"] = ok;
  out["message"] = std::move(message);
  return out;
}

}  // namespace

ClientResult<AccountAnswer> account_data(const AccountCall& call, std::string_view method,
                                         std::string_view path, std::optional<std::string> query,
                                         std::optional<json> body) {
  auto raw = send(call, method, path, std::move(query), body);
  if (!raw) return fail(std::move(raw).error());  // a send failure is not rewritten
  // The HTTP status goes into the parse together with the body, and is also handed on in the
  // answer so that the work can look at it.
  auto value = parse_api_response(raw.value().status, raw.value().body);
  if (!value) return fail(rewrite_error_hint(std::move(value).error()));
  return AccountAnswer{raw.value().status, std::move(value).value()};
}

// Like account_data, but for requests where it only matters whether they succeeded: the body is
// checked and then dropped.
ClientStatus account_action(const AccountCall& call, std::string_view method, std::string_view path,
                            std::optional<std::string> query, std::optional<json> body) {
  auto raw = send(call, method, path, std::move(query), body);
  if (!raw) return fail(std::move(raw).error());
  auto checked = check_action_response(raw.value().status, raw.value().body);
  if (!checked) return fail(rewrite_error_hint(std::move(checked).error()));
  return {};
}

// Gives errors raised outside the two functions above the same rewriting of hints that they apply
// to a bad answer.
ClientError answer_error(ClientError error) { return rewrite_error_hint(std::move(error)); }

ordered_json account_failure_reply(AppState& state, const ClientError& error,
                                   const ordered_json& payload) {
  ClientErrorMessage shown = handle_api_error(error, state);
  return account_reply(false, shown.relogin, std::move(shown.message), payload);
}

// failure_payload fills the reply when the session step fails or the work returns a bare
// ClientError. An AccountFailure brings its own payload instead.
ordered_json run_account_command(AppState& state, const ordered_json& failure_payload,
                                 const AccountWork& work) {
  auto call = begin_call(state);
  if (!call) {
    ClientErrorMessage shown = std::move(call).error();
    return account_reply(false, shown.relogin, std::move(shown.message), failure_payload);
  }
  AccountOutcome outcome = run_work(work, call.value());
  if (auto* success = std::get_if<AccountSuccess>(&outcome)) {
    return account_reply(true, false, std::move(success->message), success->payload);
  }
  if (auto* error = std::get_if<ClientError>(&outcome)) {
    return account_failure_reply(state, *error, failure_payload);
  }
  // Success and ClientError have returned by now, so an AccountFailure is what remains; std::get
  // would throw on anything else.
  auto& failure = std::get<AccountFailure>(outcome);
  // With an error inside, that error decides the message and the flag, and the failure's own are
  // not used. Without one they go out as they are, and handle_api_error is not called.
  if (failure.error) return account_failure_reply(state, *failure.error, failure.payload);
  return account_reply(false, failure.relogin, std::move(failure.message), failure.payload);
}

ordered_json run_account_action(AppState& state, std::string_view done,
                                const AccountActionWork& work) {
  auto call = begin_call(state);
  // This reply has no re-login field, so just the message of the failed session step is passed on.
  if (!call) return action_reply(false, std::move(call).error().message);
  // The lambda lets the try block give status its value in one step. An exception becomes
  // UnexpectedShape, as in run_work.
  ClientStatus status = [&]() -> ClientStatus {
    try {
      return work(call.value());
    } catch (...) {
      return fail(ClientError(ClientErrorKind::UnexpectedShape));
    }
  }();
  if (!status) {
    // The re-login handling runs even though the reply carries no flag.
    return action_reply(false, handle_api_error(status.error(), state).message);
  }
  return action_reply(true, std::string(done));
}

}  // namespace vorla::desktop
