// The passport calls of the service: sign-in, registration, password reset and the e-mail code.
// One unauthenticated POST each through passport_request; each trims and checks its fields
// before it builds the body (keys in ascending order) and keeps the typed password and the
// e-mail code out of every error text. Blocking; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/answer_checks.hpp"
#include "client/errors.hpp"
#include "client/security.hpp"

namespace vorla {

inline constexpr std::string_view kLoginPath = "/passport/auth/login";
inline constexpr std::string_view kRegisterPath = "/passport/auth/register";
inline constexpr std::string_view kForgetPath = "/passport/auth/forget";
inline constexpr std::string_view kSendEmailVerifyPath = "/passport/comm/sendEmailVerify";

[[nodiscard]] ClientResult<LoginAnswer> passport_login(std::string_view base,
                                                       const std::optional<SecurityConfig>& security,
                                                       std::string_view email,
                                                       std::string_view password);

// invite_code: sent only when present and not blank.
[[nodiscard]] ClientResult<LoginAnswer> passport_register(
    std::string_view base, const std::optional<SecurityConfig>& security, std::string_view email,
    std::string_view password, std::string_view email_code,
    std::optional<std::string_view> invite_code);

[[nodiscard]] ClientStatus passport_forget(std::string_view base,
                                           const std::optional<SecurityConfig>& security,
                                           std::string_view email, std::string_view password,
                                           std::string_view email_code);

[[nodiscard]] ClientStatus passport_send_email_verify(std::string_view base,
                                                      const std::optional<SecurityConfig>& security,
                                                      std::string_view email);

}  // namespace vorla
