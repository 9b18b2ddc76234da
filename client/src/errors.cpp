/*
 * Carries client failures as values and words them for the user. A ClientError pairs a kind with a
 * payload that must match it; client_error_message turns the pair into a text and a relogin flag.
 * Before that, make_api_error and body_error_text shape what the service sent, and
 * rewrite_error_hint may mark known refusals. Two helpers stand apart: one formats Unix time, the
 * other deletes the session files from disk.
 */
#include "client/errors.hpp"

#include <cassert>
#include <cstdio>
#include <system_error>

#include "base/ascii.hpp"
#include "base/io_error.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/settings.hpp"

namespace vorla {

// For kinds without a payload; the three kinds that carry one are made by the factories below,
// which keep kind and payload in step.
ClientError::ClientError(ClientErrorKind kind) : kind_(kind) {
  assert(kind != ClientErrorKind::MissingField && kind != ClientErrorKind::Transport &&
         kind != ClientErrorKind::Api && "this kind carries a payload");
}

ClientError ClientError::missing_field(std::string field_name) {
  return ClientError(ClientErrorKind::MissingField, std::move(field_name));
}

ClientError ClientError::transport(std::string text) {
  return ClientError(ClientErrorKind::Transport, std::move(text));
}

ClientError ClientError::api(ApiErrorInfo info) {
  return ClientError(ClientErrorKind::Api, std::move(info));
}

// A wrong-kind access is a defect (asserted); release builds answer an empty payload rather than
// throw, since errors travel through code that must not throw.
const std::string& ClientError::field_name() const {
  assert(kind_ == ClientErrorKind::MissingField);
  // Static, so the returned reference stays valid after the call.
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  // MissingField and Transport both hold a plain string, so the payload type cannot tell them
  // apart and the kind has to be tested too.
  return kind_ == ClientErrorKind::MissingField && text ? *text : kEmpty;
}

const std::string& ClientError::transport_text() const {
  assert(kind_ == ClientErrorKind::Transport);
  static const std::string kEmpty;
  const auto* text = std::get_if<std::string>(&payload_);
  return kind_ == ClientErrorKind::Transport && text ? *text : kEmpty;
}

const ApiErrorInfo& ClientError::api_info() const {
  assert(kind_ == ClientErrorKind::Api);
  static const ApiErrorInfo kEmpty;
  const auto* info = std::get_if<ApiErrorInfo>(&payload_);
  // ApiErrorInfo goes with the Api kind alone, so the type test is enough here.
  return info ? *info : kEmpty;
}

bool operator==(const ApiErrorInfo& a, const ApiErrorInfo& b) {
  return a.message == b.message && a.status == b.status && a.relogin == b.relogin &&
         a.subscription_unavailable == b.subscription_unavailable;
}

bool operator==(const ClientError& a, const ClientError& b) {
  // The kind must be compared as well: a missing field "x" and a transport error "x" have equal
  // payloads.
  return a.kind_ == b.kind_ && a.payload_ == b.payload_;
}

std::string_view client_error_kind_name(ClientErrorKind kind) {
  // Without a default label, compilers can warn when a new kind has no case. The "?" below catches
  // values outside the enumeration.
  switch (kind) {
    case ClientErrorKind::NotImplemented:
      return "NotImplemented";
    case ClientErrorKind::InvalidApiBase:
      return "InvalidApiBase";
    case ClientErrorKind::InvalidAuthData:
      return "InvalidAuthData";
    case ClientErrorKind::TokenAsAuthorization:
      return "TokenAsAuthorization";
    case ClientErrorKind::InvalidSubscribeUrl:
      return "InvalidSubscribeUrl";
    case ClientErrorKind::SubscribeUrlRefused:
      return "SubscribeUrlRefused";
    case ClientErrorKind::UnexpectedShape:
      return "UnexpectedShape";
    case ClientErrorKind::UnexpectedFormat:
      return "UnexpectedFormat";
    case ClientErrorKind::UndecodableContent:
      return "UndecodableContent";
    case ClientErrorKind::MissingCredentials:
      return "MissingCredentials";
    case ClientErrorKind::MissingField:
      return "MissingField";
    case ClientErrorKind::Transport:
      return "Transport";
    case ClientErrorKind::Api:
      return "Api";
  }
  return "?";
}

ClientErrorMessage client_error_message(const ClientError& error) {
  switch (error.kind()) {
    case ClientErrorKind::NotImplemented:
      return {"该步骤尚未实现。", false};
    case ClientErrorKind::InvalidApiBase:
      return {"API 基址无效。示例：" + std::string(settings::DEFAULT_API_BASE), false};
    case ClientErrorKind::InvalidAuthData:
      return {"auth_data 无效（须已含 Bearer 前缀）。未保存会话。", false};
    case ClientErrorKind::TokenAsAuthorization:
      return {"已拒绝保存：订阅 token 不能当作 Authorization。", false};
    case ClientErrorKind::InvalidSubscribeUrl:
    case ClientErrorKind::SubscribeUrlRefused:
      return {"订阅地址无效。已拒绝手拼 /s/{token}。", false};
    case ClientErrorKind::UnexpectedShape:
    case ClientErrorKind::UnexpectedFormat:
    case ClientErrorKind::UndecodableContent:
      return {"响应不在已冻结的形态内。Unknown", false};
    case ClientErrorKind::MissingCredentials:
      return {"请填写邮箱和密码。", false};
    // These names must match the ones check_code_fields passes to missing_field; any other name
    // gets the general sentence.
    case ClientErrorKind::MissingField: {
      const std::string& name = error.field_name();
      if (name == "email_code") return {"请填写邮箱验证码。", false};
      if (name == "password") return {"请填写密码。", false};
      if (name == "email") return {"请填写邮箱。", false};
      return {"请填写完整后再提交。", false};
    }
    case ClientErrorKind::Transport:
      return {"网络错误。原文：" + error.transport_text(), false};
    case ClientErrorKind::Api: {
      // The hints follow the service's text in a fixed order. The message "HTTP 401：expired" with
      // relogin set gives "原文：HTTP 401：expired。请重新登录。". This is the one case that can answer true
      // for relogin.
      const ApiErrorInfo& info = error.api_info();
      std::string text = "原文：" + info.message;
      if (info.subscription_unavailable) text += "。订阅不可用，可刷新或重新登录。";
      if (info.relogin) text += "。请重新登录。";
      return {std::move(text), info.relogin};
    }
  }
  return {"该步骤尚未实现。", false};
}

ClientError make_api_error(std::uint16_t status, std::string_view text, bool relogin,
                           bool subscription_unavailable) {
  // Trimming serves only the blank test; a text with content is kept with its outer white space.
  std::string message = trim_white_space(text).empty() ? std::string("（空）") : std::string(text);
  // With status 404, "gone" becomes "HTTP 404：gone", while a text already starting with "HTTP "
  // stays as it is, so callers may pass a finished line.
  if (!message.starts_with("HTTP ")) {
    message = "HTTP " + std::to_string(status) + "：" + message;
  }
  return ClientError::api({std::move(message), status, relogin, subscription_unavailable});
}

std::string truncate_message(std::string_view text) {
  constexpr std::size_t kMaxChars = 500;
  // The limit is counted in characters but the cut is in bytes, so a multi-byte character is not
  // split. The ellipsis comes on top of the 500.
  std::size_t cut = utf8_prefix_bytes(text, kMaxChars);
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut)) + "…";
}

std::string body_error_text(std::string_view body) {
  // Decoded first because a body may hold any bytes. The trimmed view points into this string,
  // which must live until the return.
  std::string decoded = utf8_lossy(body);
  std::string_view trimmed = trim_white_space(decoded);
  if (trimmed.empty()) return "（空）";
  return truncate_message(trimmed);
}

namespace {

// The Chinese phrase must match exactly; "whitelist" matches in any ASCII case.
bool names_known_refusal(std::string_view text) {
  if (text.find("无法还原") != std::string_view::npos) return true;
  return to_ascii_lower(text).find("whitelist") != std::string::npos;
}

}  // namespace

// Apply this once per error: the rewritten text still contains the matched words, so a second pass
// would add the prefix again.
ClientError rewrite_error_hint(ClientError error) {
  if (error.kind() == ClientErrorKind::Transport && names_known_refusal(error.transport_text())) {
    return ClientError::transport("Unknown：" + error.transport_text());
  }
  if (error.kind() == ClientErrorKind::Api && names_known_refusal(error.api_info().message)) {
    // Copying the whole record keeps status, relogin and the subscription flag; only the message
    // changes.
    ApiErrorInfo info = error.api_info();
    info.message = "Unknown：" + info.message;
    return ClientError::api(std::move(info));
  }
  return error;
}

std::optional<std::string> format_unix_time(std::int64_t seconds) {
  // Division truncates toward zero, so a time before 1970 would land on the wrong day.
  if (seconds < 0) return std::nullopt;
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  // civil_from_days (H. Hinnant), proleptic Gregorian; days >= 0 here.
  const std::int64_t z = days + 719468;
  // 146097 days make one 400-year cycle. The shifted count starts its years on 1 March, which puts
  // the leap day at the end of a year.
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 951782400 seconds, days is 11016, era 4
  // and doe 146096, so yoe is (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would
  // be 400, one year too far.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0. In the same example doy is 365, mp 11 and day 365 - 337 + 1 =
  // 29.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the year begun the March before, so they add one: 399 + 1600 +
  // 1 gives 2000-02-29.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // Keeps the year to four digits and within int before the casts below.
  if (year > 9999) return std::nullopt;
  char buf[32];
  // Seconds are cut, not rounded: 3661 seconds into the day show as 01:01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d UTC", static_cast<int>(year),
                static_cast<int>(month), static_cast<int>(day), static_cast<int>(of_day / 3600),
                static_cast<int>(of_day % 3600 / 60));
  return std::string(buf);
}

Status<std::string> clear_session_files(const std::filesystem::path& data_dir) {
  // Two separate codes let both removals run before either is judged, so a failure on the session
  // file does not leave the subscription cache behind. The error_code overload reports file system
  // errors without throwing.
  std::error_code first;
  std::error_code second;
  // remove() reports no error for a missing file, which is what we want.
  std::filesystem::remove(data_dir / "session.json", first);
  std::filesystem::remove(data_dir / "subscribe-cache.yaml", second);
  // When both removals fail, the session file's error is the one returned.
  if (first) return fail(io_error_text(first));
  if (second) return fail(io_error_text(second));
  return {};
}

}  // namespace vorla
