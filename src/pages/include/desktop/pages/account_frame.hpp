// The account command frame: what every service-backed command of the account pages runs around
// its own requests. It copies the session (none: relogin, nothing sent), normalises its API base,
// hands the work an AccountCall (base and credentials), turns any ClientError into the reply's
// "message" and "relogin" through handle_api_error (a re-login error also signs out), and writes
// the reply: "ok", "relogin", "message", then the payload keys, or {"ok","message"} for actions.
// The frame never rejects the page's call and never lets an exception out: one thrown by the work
// ends as the unexpected-shape message, like any unreadable answer.
//
// Thread rules: run on a task of the async runtime (every request blocks). The session lock is
// taken only to copy the session and, inside handle_api_error, to clear it; never across a request.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "client/errors.hpp"
#include "client/http.hpp"
#include "desktop/shell/app_state.hpp"

namespace vorla::desktop {

// What the work of one invocation gets: the normalised API base and the copy's credentials.
// Dropped when the body ends.
struct AccountCall {
  std::string base;
  SessionAuth auth;
};

inline constexpr std::string_view kNotSignedIn = "尚未登录。";

// A successful data answer: the HTTP status (for make_api_error of a missing part) and the value.
struct AccountAnswer {
  std::uint16_t status = 0;
  nlohmann::json value;
};

// One request with a body (a JSON object written compact with ascending keys), method "GET" or
// "POST", a path below the base and an optional query without "?". A send failure is returned as
// api_request gave it; a refused answer passes rewrite_error_hint.
[[nodiscard]] ClientResult<AccountAnswer> account_data(
    const AccountCall& call, std::string_view method, std::string_view path,
    std::optional<std::string> query = std::nullopt,
    std::optional<nlohmann::json> body = std::nullopt);
// The same for answers whose payload is not needed (check_action_response).
[[nodiscard]] ClientStatus account_action(const AccountCall& call, std::string_view method,
                                          std::string_view path,
                                          std::optional<std::string> query = std::nullopt,
                                          std::optional<nlohmann::json> body = std::nullopt);

// A reader's error (a missing part is an Api error): passed through rewrite_error_hint, as the
// frame does for every answer error; the unexpected-shape kinds come through unchanged.
[[nodiscard]] ClientError answer_error(ClientError error);

// How a command's work ends when it succeeded: the payload keys and the success message.
struct AccountSuccess {
  nlohmann::ordered_json payload;
  std::string message;
};

// A failure that carries its own payload instead of the command's failure form (place_order after
// the order exists), or that must not go through handle_api_error (a browser that did not open):
// in the latter case `message`/`relogin` are used as they stand.
struct AccountFailure {
  std::optional<ClientError> error;  // set: handle_api_error decides message and relogin
  std::string message;               // used when `error` is unset
  bool relogin = false;
  nlohmann::ordered_json payload;
};

// What the work answers: success, a plain ClientError (the command's failure form), or a failure
// with its own payload. Each converts implicitly, so the work simply returns one of them.
using AccountOutcome = std::variant<AccountSuccess, ClientError, AccountFailure>;

using AccountWork = std::function<AccountOutcome(const AccountCall& call)>;

// The frame with a payload: `failure_payload` is the command's failure form (an object whose keys
// follow "message" in every failed reply).
[[nodiscard]] nlohmann::ordered_json run_account_command(
    AppState& state, const nlohmann::ordered_json& failure_payload, const AccountWork& work);

// The frame for a payload-free action: {"ok","message"} (no "relogin" key, though a re-login
// error still clears the session). The work sends its request and answers success or an error;
// `done` is the success message.
using AccountActionWork = std::function<ClientStatus(const AccountCall& call)>;
[[nodiscard]] nlohmann::ordered_json run_account_action(AppState& state, std::string_view done,
                                                        const AccountActionWork& work);

// The reply of a failure as the frame writes it (handle_api_error runs).
[[nodiscard]] nlohmann::ordered_json account_failure_reply(AppState& state,
                                                           const ClientError& error,
                                                           const nlohmann::ordered_json& payload);

}  // namespace vorla::desktop
