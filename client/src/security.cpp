/*
 * Seals API requests with AES-128-GCM under a key derived from a password, and opens sealed
 * answers. A SecurityConfig comes first, from the environment or the built-in default, and is then
 * passed to the request and response functions. Both request forms go through seal, which hashes
 * the path, draws a nonce and encrypts the payload; they differ in where the sealed text travels,
 * in the query or in the body. The nonce travels beside it as base64 "salt", and
 * read_decrypted_response takes the answer's own nonce from x-salt in the same form. No state is
 * kept here between calls apart from OpenSSL's error queue.
 */
#include "client/security.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "client/api_base.hpp"
#include "client/settings.hpp"
#include "security_codec.hpp"

namespace vorla {
namespace {

// Part of the key: another count gives another key for the same password, and data sealed under
// the old one then fails authentication.
constexpr int kPbkdf2Rounds = 10'000;
// Both the nonce sent and the one accepted in x-salt have this length. The "want 12" in the length
// error is written out by hand and has to change with it.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// Unset and not valid UTF-8 both give nullopt, while a variable set to nothing gives an empty
// string. Callers rely on that difference.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// On unless switched off: unset, empty and unknown values mean true, and just "0" or "false" in
// any letter case means false. The value is not trimmed, so " 0" still means true.
bool encrypt_response_from_env() {
  std::optional<std::string> v = env_text("VORLANE_ENCRYPT_RESPONSE");
  if (!v || v->empty()) return true;
  return *v != "0" && to_ascii_lower(*v) != "false";
}

// A base is "own" when "://" + one of the built-in hosts + "/" appears in it, so an own host with
// an explicit port is not own.
bool is_own_api_base(std::string_view base) {
  for (std::string_view origin : settings::BUILTIN_ORIGINS) {
    const std::size_t sep = origin.find("://");
    if (sep == std::string_view::npos) continue;
    const std::string needle = "://" + std::string(origin.substr(sep + 3)) + "/";
    if (base.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// Reports the oldest queued error, then empties the queue so that a later failure is not explained
// by a leftover of this one. The fallback is used when OpenSSL queued nothing.
std::string openssl_error_text(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// AES-128-GCM: ciphertext followed by the 16-byte tag, no associated data.
ClientResult<std::string> aes_gcm_encrypt(const SecurityConfig& config, const std::string& nonce,
                                          std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // GCM output is as long as its input, so one buffer holds the ciphertext and the tag: 5 bytes of
  // plaintext give 21.
  std::string out(plaintext.size() + kTagLen, '\0');
  int len = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The first init picks the cipher without a key, because the nonce length has to be set before
  // the second init reads key and nonce. That second init reads 16 bytes from config.key and
  // kNonceLen bytes from nonce. The tag exists only after the final step, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, config.key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len,
                        reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + len + tail) != 1) {
    return fail(ClientError::transport("AES encrypt: " + openssl_error_text("cipher failure")));
  }
  out.resize(static_cast<std::size_t>(len + tail) + kTagLen);
  return out;
}

// Takes the layout aes_gcm_encrypt produces. DecryptUpdate writes plaintext before the tag is
// checked, so out must not be returned until DecryptFinal has succeeded. Input of exactly 16 bytes
// is a tag over an empty text and can succeed with an empty result.
ClientResult<std::string> aes_gcm_decrypt(const SecurityConfig& config, const std::string& nonce,
                                          const std::string& sealed) {
  if (sealed.size() < kTagLen) {
    return fail(ClientError::transport("AES decrypt: ciphertext shorter than the 16-byte tag"));
  }
  const std::size_t body_len = sealed.size() - kTagLen;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(body_len, '\0');
  int len = 0;
  int tail = 0;
  auto* src = reinterpret_cast<const unsigned char*>(sealed.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // A copy, because the control call takes a non-const pointer. The tag has to be set before
  // DecryptFinal, which compares against it.
  std::string tag = sealed.substr(body_len);
  const bool setup =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, config.key.data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), dst, &len, src, static_cast<int>(body_len)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1;
  if (!setup) {
    return fail(ClientError::transport("AES decrypt: " + openssl_error_text("cipher failure")));
  }
  // A wrong key or a changed byte shows here, as a tag mismatch with nothing on the error queue.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    return fail(
        ClientError::transport("AES decrypt: " + openssl_error_text("authentication failed")));
  }
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

// Printable ASCII (space to tilde) and tabs only.
bool is_printable_header(std::string_view v) {
  for (char c : v) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

// The match is exact apart from the letter case of "true": "TRUE" counts, " 1" does not.
bool says_encrypted(const std::string* v) {
  if (v == nullptr || !is_printable_header(*v)) return false;
  return *v == "1" || equals_ascii_nocase(*v, "true");
}

// What both request forms share: the full URL with its hashed path, the nonce in base64, and the
// sealed payload in base64. sealed stays empty when there is no payload.
struct EncryptedParts {
  std::string url;
  std::string salt;
  std::string sealed;
};

ClientResult<EncryptedParts> seal(const SecurityConfig& config, std::string_view api_base,
                                  std::string_view path, std::optional<std::string_view> payload) {
  ClientResult<std::string> origin = api_origin(api_base);
  if (!origin) return fail(ClientError(ClientErrorKind::InvalidApiBase));
  // GCM requires that a nonce never repeat under one key, so a new one is drawn for each call. It
  // is drawn without a payload too, since the request carries a salt either way.
  std::string nonce(kNonceLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), kNonceLen) != 1) {
    return fail(ClientError::transport("AES encrypt: " + openssl_error_text("no random bytes")));
  }
  EncryptedParts parts{*origin + hashed_api_path(config, path), base64_encode(nonce), {}};
  if (payload) {
    ClientResult<std::string> sealed = aes_gcm_encrypt(config, nonce, *payload);
    if (!sealed) return fail(std::move(sealed).error());
    parts.sealed = base64_encode(*sealed);
  }
  return parts;
}

}  // namespace

// A password in the environment goes before the built-in one. If it is set but blank, the result
// is nullopt even for a built-in host. For the default password the response switch is not read
// from the environment and is always on.
std::optional<SecurityConfig> security_config_from_env(std::string_view api_base) {
  if (std::optional<std::string> password = env_text("VORLANE_SEC_PASSWORD")) {
    std::string_view trimmed = trim_white_space(*password);
    if (trimmed.empty()) return std::nullopt;
    return derive_security_config(trimmed, encrypt_response_from_env());
  }
  if (is_own_api_base(api_base)) {
    return derive_security_config(settings::DEFAULT_SEC_PASSWORD, true);
  }
  return std::nullopt;
}

// The password also serves as the PBKDF2 salt, so the key depends on the password alone and the
// same password gives the same key on each run. The caller trims it; here a stray space would
// change the key.
SecurityConfig derive_security_config(std::string_view password, bool encrypt_response) {
  SecurityConfig config;
  config.password = std::string(password);
  config.encrypt_response = encrypt_response;
  // HMAC hashes a key longer than its 64-byte block itself, so long passwords need no step here.
  const int ok = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(password.data()),
                                   static_cast<int>(password.size()), kPbkdf2Rounds, EVP_sha256(),
                                   static_cast<int>(config.key.size()), config.key.data());
  assert(ok == 1 && "PBKDF2 over SHA-256 cannot fail for these lengths");
  (void)ok;
  return config;
}

// Hashes prefix, path, "#" and password with SHA-1, so the URL depends on the password as well as
// the path. The prefix is added only if it is not there yet, so both spellings of a path give the
// same result.
std::string hashed_api_path(const SecurityConfig& config, std::string_view path) {
  if (!path.starts_with("/")) {
    // Callers pass fixed paths: this is a defect, stopped in every build type.
    std::fputs("path must be absolute\n", stderr);
    std::abort();
  }
  std::string full = path.starts_with(kApiPathSuffix)
                         ? std::string(path)
                         : std::string(kApiPathSuffix) + std::string(path);
  full += "#";
  full += config.password;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(full.data()), full.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "/";
  for (unsigned char b : digest) {
    // High half first: 0x3a becomes "3a". The 20 digest bytes give 40 digits, 41 characters with
    // the slash.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

ClientResult<EncryptedRequest> encrypt_get_request(const SecurityConfig& config,
                                                   std::string_view api_base, std::string_view path,
                                                   std::optional<std::string_view> payload) {
  ClientResult<EncryptedParts> parts = seal(config, api_base, path, payload);
  if (!parts) return fail(std::move(parts).error());
  EncryptedRequest req;
  req.url = std::move(parts->url);
  // Tests payload and not the sealed text: an empty payload is still sealed, and its bare tag
  // gives 24 base64 characters. Percent-encoding is needed because base64 may hold "+", "/" and
  // "=", which have meanings of their own in a query.
  if (payload) req.url += "?q=" + percent_encode(parts->sealed);
  req.salt = std::move(parts->salt);
  req.content_type = "application/json";
  req.encrypt_response = config.encrypt_response;
  return req;
}

ClientResult<EncryptedRequest> encrypt_post_request(const SecurityConfig& config,
                                                    std::string_view api_base,
                                                    std::string_view path,
                                                    std::string_view payload) {
  ClientResult<EncryptedParts> parts = seal(config, api_base, path, payload);
  if (!parts) return fail(std::move(parts).error());
  EncryptedRequest req;
  req.url = std::move(parts->url);
  req.salt = std::move(parts->salt);
  req.body = std::move(parts->sealed);
  // The body is base64 text, so it is sent as plain text; origin_content_type names the type of
  // the JSON sealed inside.
  req.content_type = "text/plain; charset=utf-8";
  req.origin_content_type = "application/json";
  req.encrypt_response = config.encrypt_response;
  return req;
}

// The x-encrypt-response header alone decides. Without it, status and body pass through unchanged,
// whatever config and x-salt hold. With it, a missing config, a missing salt or a failed
// decryption is an error, and the raw body is not handed on.
ClientResult<RawResponse> read_decrypted_response(const HttpAnswer& answer,
                                                  const std::optional<SecurityConfig>& config) {
  const bool encrypted = says_encrypted(answer.header("x-encrypt-response"));
  const std::string* salt_header = answer.header("x-salt");
  const bool has_salt = salt_header != nullptr && is_printable_header(*salt_header);
  if (!encrypted) return RawResponse{answer.status, answer.body};
  if (!config) return fail(ClientError::transport("收到加密响应但未配置 SEC_PASSWORD"));
  if (!has_salt) return fail(ClientError::transport("加密响应缺少 x-salt"));
  Result<std::string, std::string> nonce = base64_decode(trim_white_space(*salt_header));
  if (!nonce) return fail(ClientError::transport("x-salt base64: " + nonce.error()));
  if (nonce->size() != kNonceLen) {
    return fail(
        ClientError::transport("x-salt length " + std::to_string(nonce->size()) + " (want 12)"));
  }
  // A body that is not UTF-8 is treated as empty. That decodes to zero bytes, and aes_gcm_decrypt
  // then reports a ciphertext shorter than the tag.
  std::string_view text = is_valid_utf8(answer.body) ? std::string_view(answer.body) : "";
  Result<std::string, std::string> sealed = base64_decode(trim_white_space(text));
  if (!sealed) return fail(ClientError::transport("encrypted response base64: " + sealed.error()));
  ClientResult<std::string> plain = aes_gcm_decrypt(*config, *nonce, *sealed);
  if (!plain) return fail(std::move(plain).error());
  return RawResponse{answer.status, std::move(*plain)};
}

}  // namespace vorla
