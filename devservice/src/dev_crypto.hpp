// The dev service's own side of the encrypted request form, written apart from the client's so
// that one fault cannot hide on both sides: key derivation, hashed paths, AES-128-GCM, base64,
// hex.
// Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorla::dev {

using Key = std::array<std::uint8_t, 16>;

// PBKDF2-HMAC-SHA-256(password, salt = password, 10,000 rounds), first 16 bytes.
Key derive_key(std::string_view password);

// "/" + hex SHA-1 of "/api/v1" + api_path + "#" + password (api_path below "/api/v1").
std::string hashed_path(std::string_view api_path, std::string_view password);

std::string b64_encode(std::string_view bytes);
std::optional<std::string> b64_decode(std::string_view text);  // strict, "=" padding required

std::string random_bytes(std::size_t n);
// Lowercase hex digits, two per byte (session values, hashed paths).
std::string to_hex(std::string_view bytes);

// ciphertext || 16-byte tag; none when the tag does not verify.
std::string seal(const Key& key, std::string_view nonce, std::string_view plain);
std::optional<std::string> open(const Key& key, std::string_view nonce, std::string_view sealed);

}  // namespace vorla::dev
