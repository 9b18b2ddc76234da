/*
 * Derives keys and hashed paths from a password, and seals and opens byte strings through OpenSSL,
 * with base64 and hex to carry the binary results as text. A key from derive_key fits both seal
 * and open, and open succeeds only with the key and nonce that seal was given. Failed key
 * derivation, random generation or sealing throws, while b64_decode and open answer bad input with
 * an empty optional, so a caller can treat it as an ordinary outcome.
 */
#include "dev_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace vorla::dev {
namespace {

// Lets unique_ptr free the cipher context on every way out, the throw in seal and the early return
// in open included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

Key derive_key(std::string_view password) {
  Key key{};
  // The password is also the salt, so equal passwords give equal keys and both sides can derive
  // the key without exchanging anything else.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), u8(password),
                        static_cast<int>(password.size()), 10000, EVP_sha256(),
                        static_cast<int>(key.size()), key.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return key;
}

// For "/user/info" and password "p" the hashed text is "/api/v1/user/info#p"; the result is "/"
// and 40 hex digits. The match is exact, so any difference in the path gives an unrelated hash.
std::string hashed_path(std::string_view api_path, std::string_view password) {
  std::string input = "/api/v1" + std::string(api_path) + "#" + std::string(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha1(), nullptr);
  return "/" + to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string b64_encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte, which the resize drops.
  // 5 bytes need 4 * (7 / 3) = 8 characters, so 9 are allocated.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(bytes),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> b64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    // "=" may stand only in the last two places, and in the second to last only if another
    // follows: "YQ==" passes, "YQ=x" and "Y===" do not. OpenSSL's decoder is laxer, so this is
    // checked first.
    const bool pad =
        c == '=' && i + 2 >= text.size() && (i + 1 == text.size() || text.back() == '=');
    if (!alpha && !pad) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(text),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // "YQ==" decodes to 3 bytes; taking off 2 for the padding leaves the single byte "a".
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes.
  if (text.ends_with("=="))
    len -= 2;
  else if (text.ends_with("="))
    len -= 1;
  out.resize(len);
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a plain char may be negative from 0x80 up and would index before
  // the table. 0xA7 gives "a" (10) and "7".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

// The caller must not use a nonce twice with the same key, since GCM loses its protection then.
std::string seal(const Key& key, std::string_view nonce, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(plain.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  // The order is fixed: choose the cipher, set the nonce length, then give key and nonce, because
  // the nonce is read at the length set by then (12 bytes by default). The tag exists only after
  // the final step and goes right behind the ciphertext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + len + fin) != 1) {
    throw std::runtime_error("AES-GCM seal failed");
  }
  return out;
}

// Splits the input from its end: of 36 bytes, the first 20 are ciphertext and the last 16 the tag.
// Input shorter than a tag is refused first, as the subtraction would wrap around.
std::optional<std::string> open(const Key& key, std::string_view nonce, std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const std::size_t n = sealed.size() - 16;
  std::string out(n, '\0');
  std::string tag(sealed.substr(n));
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  int fin = 0;
  // Decryption fills the buffer before the tag is checked, and EVP_DecryptFinal_ex does that
  // check, so the tag must be set before it and the text may be returned only after it succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), dst, &len, u8(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

}  // namespace vorla::dev
