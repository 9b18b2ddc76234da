// Request security: the encrypted request form of the service's own API hosts (hashed path,
// AES-128-GCM body or "q" parameter, "x-salt" nonce) and the decryption of encrypted answers.
//
// Every function works on its own copies and may run on any thread at once. A SecurityConfig holds
// the shared password: never print it, log it or put it into an error text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/errors.hpp"
#include "client/http.hpp"

namespace vorla {

struct SecurityConfig {
  std::string password;
  std::array<std::uint8_t, 16> key{};
  bool encrypt_response = true;  // ask for encrypted answers ("x-encrypt-response" "1")
};

struct EncryptedRequest {
  std::string url;                  // origin + hashed path (+ "?q=" for a GET with a payload)
  std::string salt;                 // base64 of the 12 nonce bytes, sent as "x-salt"
  std::optional<std::string> body;  // base64 of ciphertext + tag (POST only)
  std::string content_type;         // "text/plain; charset=utf-8" (POST) or "application/json"
  std::optional<std::string> origin_content_type;  // "application/json" for POST
  bool encrypt_response = true;
};

// The form for one request, decided anew each time from VORLANE_SEC_PASSWORD,
// VORLANE_ENCRYPT_RESPONSE and whether the base names one of the own API hosts. Derives the key
// (10,000 PBKDF2 rounds) on every call, by design: nothing is cached.
[[nodiscard]] std::optional<SecurityConfig> security_config_from_env(std::string_view api_base);

// PBKDF2-HMAC-SHA-256 of the password (as key and salt), 10,000 rounds, first 16 bytes.
[[nodiscard]] SecurityConfig derive_security_config(std::string_view password,
                                                    bool encrypt_response);

// "/" + hex SHA-1 of (path with "/api/v1" in front unless present) + "#" + password. The path must
// begin with "/" (asserted: callers pass fixed paths).
[[nodiscard]] std::string hashed_api_path(const SecurityConfig& config, std::string_view path);

// A GET in encrypted form; a payload goes encrypted into the "q" parameter.
[[nodiscard]] ClientResult<EncryptedRequest> encrypt_get_request(
    const SecurityConfig& config, std::string_view api_base, std::string_view path,
    std::optional<std::string_view> payload);

// A POST in encrypted form; the payload is the serialised JSON body.
[[nodiscard]] ClientResult<EncryptedRequest> encrypt_post_request(const SecurityConfig& config,
                                                                  std::string_view api_base,
                                                                  std::string_view path,
                                                                  std::string_view payload);

// The answer's status and plaintext body. An answer is decrypted when it says so
// ("x-encrypt-response" "1" or "true"), whatever was asked; otherwise it is returned as read. The
// body was already read under the cap by send_http. Failures are Transport errors.
[[nodiscard]] ClientResult<RawResponse> read_decrypted_response(
    const HttpAnswer& answer, const std::optional<SecurityConfig>& config);

}  // namespace vorla
