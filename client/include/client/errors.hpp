// ClientError: the one error type of the service API client, its user messages, and the small
// helpers the command bodies share (the time text of the service, the removal of the session
// files). Value types and pure functions, any thread; clear_session_files touches only its two
// files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace vorla {

// The 13 kinds, in their fixed order. A new kind must get its message in client_error_message,
// whose switch has no default so that -Wswitch names the gap.
enum class ClientErrorKind : std::uint8_t {
  NotImplemented,
  InvalidApiBase,
  InvalidAuthData,
  TokenAsAuthorization,
  InvalidSubscribeUrl,
  SubscribeUrlRefused,
  UnexpectedShape,
  UnexpectedFormat,
  UndecodableContent,
  MissingCredentials,
  MissingField,  // payload: the field name
  Transport,     // payload: the text
  Api,           // payload: ApiErrorInfo
};

inline constexpr int kClientErrorKindCount = 13;

// The payload of an Api error. `message` begins with "HTTP " when built by make_api_error.
struct ApiErrorInfo {
  std::string message;
  std::uint16_t status = 0;
  bool relogin = false;                   // set only for a 401 of the service
  bool subscription_unavailable = false;  // set only for a 403 of the subscription host
};

// A closed kind plus its payload; the payload exists only for MissingField, Transport and Api.
class ClientError {
 public:
  // A kind without payload; passing MissingField, Transport or Api is a defect (asserted).
  explicit ClientError(ClientErrorKind kind);
  [[nodiscard]] static ClientError missing_field(std::string field_name);
  [[nodiscard]] static ClientError transport(std::string text);
  [[nodiscard]] static ClientError api(ApiErrorInfo info);

  [[nodiscard]] ClientErrorKind kind() const { return kind_; }
  // Payload accessors; each asserts the matching kind.
  [[nodiscard]] const std::string& field_name() const;
  [[nodiscard]] const std::string& transport_text() const;
  [[nodiscard]] const ApiErrorInfo& api_info() const;

  friend bool operator==(const ClientError& a, const ClientError& b);

 private:
  ClientError(ClientErrorKind kind, std::variant<std::monostate, std::string, ApiErrorInfo> p)
      : kind_(kind), payload_(std::move(p)) {}

  ClientErrorKind kind_;
  std::variant<std::monostate, std::string, ApiErrorInfo> payload_;
};

bool operator==(const ApiErrorInfo& a, const ApiErrorInfo& b);

template <class T>
using ClientResult = Result<T, ClientError>;
using ClientStatus = Status<ClientError>;

// The enumerator's own name ("InvalidApiBase"), for logs and test output; never a user message.
[[nodiscard]] std::string_view client_error_kind_name(ClientErrorKind kind);

// The user's one sentence for the error, and whether the user must sign in again.
struct ClientErrorMessage {
  std::string message;
  bool relogin = false;
};
[[nodiscard]] ClientErrorMessage client_error_message(const ClientError& error);

// An Api error: "（空）" for a blank text, and "HTTP <status>：" in front unless the text already
// begins with "HTTP ".
[[nodiscard]] ClientError make_api_error(std::uint16_t status, std::string_view text, bool relogin,
                                         bool subscription_unavailable);

// The text cut to 500 Unicode scalar values plus "…" when longer (UTF-8 in and out).
[[nodiscard]] std::string truncate_message(std::string_view text);

// A raw answer body as text: invalid UTF-8 replaced by U+FFFD, trimmed, "（空）" when empty, cut.
[[nodiscard]] std::string body_error_text(std::string_view body);

// A Transport text or Api message naming a known service refusal gets "Unknown：" in front.
[[nodiscard]] ClientError rewrite_error_hint(ClientError error);

// Unix seconds as "YYYY-MM-DD HH:MM UTC"; none for negative times and years after 9999.
[[nodiscard]] std::optional<std::string> format_unix_time(std::int64_t seconds);

// Removes "session.json" and then "subscribe-cache.yaml" from the data folder (both are always
// attempted; a missing file is fine). The error is the first failure's I/O error text.
[[nodiscard]] Status<std::string> clear_session_files(const std::filesystem::path& data_dir);

}  // namespace vorla
