/*
 * Sends the account requests that need no session (sign-in, registration, password reset and the
 * mail code) and judges their answers. Each call trims its text, stops at a missing field before
 * anything is sent, writes a JSON body and hands it to passport_request with the secrets it
 * carries. The status and body then go to the answer checks, and where secrets were sent an error
 * made from the answer is redacted with the same list. No state is kept between calls, and a
 * successful login is returned to the caller without being stored here.
 */
#include "client/account.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/white_space.hpp"
#include "client/http.hpp"

namespace vorla {
namespace {

// nlohmann::json (not ordered) keeps its keys in ascending byte order, as the service expects.
std::string body_of(const nlohmann::json& fields) {
  // Compact output with non-ASCII text left as UTF-8. The replace handler turns invalid UTF-8
  // typed by the user into U+FFFD; the default strict handler would throw from dump instead.
  return fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The three field checks of registration and reset, in their fixed order.
ClientStatus check_code_fields(std::string_view email, std::string_view password,
                               std::string_view email_code) {
  // The first empty field decides the error, so a form with several gaps reports one at a time.
  // Callers pass the email and code trimmed but the password as typed, so a password of blanks
  // passes.
  if (email.empty()) return fail(ClientError::missing_field("email"));
  if (password.empty()) return fail(ClientError::missing_field("password"));
  if (email_code.empty()) return fail(ClientError::missing_field("email_code"));
  return {};
}

}  // namespace

ClientResult<LoginAnswer> passport_login(std::string_view base,
                                         const std::optional<SecurityConfig>& security,
                                         std::string_view email, std::string_view password) {
  const std::string_view trimmed = trim_white_space(email);
  // The password is tested untrimmed because blanks may belong to it, while an email of blanks
  // counts as missing. Both gaps share one error kind without a field name, unlike registration
  // and reset.
  if (password.empty() || trimmed.empty()) return fail(ClientError(ClientErrorKind::MissingCredentials));
  const std::vector<std::string> secrets = {std::string(password)};
  nlohmann::json fields = {{"email", std::string(trimmed)}, {"password", std::string(password)}};
  ClientResult<RawResponse> answer = passport_request(kLoginPath, base, secrets, security, body_of(fields));
  if (!answer) return fail(std::move(answer).error());
  ClientResult<LoginAnswer> login = parse_login_response(answer->status, answer->body);
  // The error text can quote the answer, and the answer may echo the password, so it is redacted
  // before it leaves. The request error above is passed on as it is: passport_request already had
  // the list.
  if (!login) return fail(redact_error(std::move(login).error(), secrets));
  return login;
}

ClientResult<LoginAnswer> passport_register(std::string_view base,
                                            const std::optional<SecurityConfig>& security,
                                            std::string_view email, std::string_view password,
                                            std::string_view email_code,
                                            std::optional<std::string_view> invite_code) {
  const std::string_view trimmed = trim_white_space(email);
  const std::string_view code = trim_white_space(email_code);
  if (ClientStatus checked = check_code_fields(trimmed, password, code); !checked) {
    return fail(std::move(checked).error());
  }
  // Built after the checks, so no entry is empty, and from the trimmed code, so the list holds the
  // same text as the body.
  const std::vector<std::string> secrets = {std::string(password), std::string(code)};
  nlohmann::json fields = {{"email", std::string(trimmed)},
                           {"password", std::string(password)},
                           {"email_code", std::string(code)}};
  // An absent invite code and one of blanks both leave the key out of the body, so the service
  // does not receive an empty "invite_code".
  if (invite_code) {
    const std::string_view invite = trim_white_space(*invite_code);
    if (!invite.empty()) fields["invite_code"] = std::string(invite);
  }
  ClientResult<RawResponse> answer =
      passport_request(kRegisterPath, base, secrets, security, body_of(fields));
  if (!answer) return fail(std::move(answer).error());
  ClientResult<LoginAnswer> login = parse_login_response(answer->status, answer->body);
  if (!login) return fail(redact_error(std::move(login).error(), secrets));
  return login;
}

ClientStatus passport_forget(std::string_view base, const std::optional<SecurityConfig>& security,
                             std::string_view email, std::string_view password,
                             std::string_view email_code) {
  const std::string_view trimmed = trim_white_space(email);
  const std::string_view code = trim_white_space(email_code);
  if (ClientStatus checked = check_code_fields(trimmed, password, code); !checked) return checked;
  const std::vector<std::string> secrets = {std::string(password), std::string(code)};
  nlohmann::json fields = {{"email", std::string(trimmed)},
                           {"password", std::string(password)},
                           {"email_code", std::string(code)}};
  ClientResult<RawResponse> answer = passport_request(kForgetPath, base, secrets, security, body_of(fields));
  if (!answer) return fail(std::move(answer).error());
  // A reset yields no login data, so the general answer rule is enough and the caller has to sign
  // in separately.
  ClientStatus checked = check_action_response(answer->status, answer->body);
  if (!checked) return fail(redact_error(std::move(checked).error(), secrets));
  return {};
}

ClientStatus passport_send_email_verify(std::string_view base,
                                        const std::optional<SecurityConfig>& security,
                                        std::string_view email) {
  const std::string_view trimmed = trim_white_space(email);
  if (trimmed.empty()) return fail(ClientError::missing_field("email"));
  nlohmann::json fields = {{"email", std::string(trimmed)}};
  // The body holds neither password nor code, hence the empty secrets list and the answer's error
  // returned unredacted below.
  ClientResult<RawResponse> answer =
      passport_request(kSendEmailVerifyPath, base, {}, security, body_of(fields));
  if (!answer) return fail(std::move(answer).error());
  return check_action_response(answer->status, answer->body);
}

}  // namespace vorla
