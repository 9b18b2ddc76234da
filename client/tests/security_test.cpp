/*
 * Checks key derivation, path hashing, encrypted requests and the reading of encrypted answers as
 * one chain: a SecurityConfig derived from a password hashes the path and seals the body, and the
 * same password must open what was sealed. Test answers are made with the request encryptor
 * itself, so both directions share one layout, a base64 body with its salt beside it. The
 * environment tests change process-wide variables and clear them around each case. Decryption
 * failures are told apart by the start of their transport text.
 */
#include "client/security.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "../src/security_codec.hpp"
#include "client/settings.hpp"

namespace vorla {
namespace {

// Writes the high half of each byte first, so 0x8a becomes "8a" and a 16-byte key gives 32 digits.
std::string hex(const std::array<std::uint8_t, 16>& key) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto b : key) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

TEST(Security, KnownAnswers) {
  // Reference values computed apart from this code (Python hashlib).
  SecurityConfig c = derive_security_config("3e9d0b27", true);
  EXPECT_EQ(hex(c.key), "8681b3b81da812eff0e88c8e63ace919");
  EXPECT_EQ(hashed_api_path(c, "/user/info"), "/8f5f5148cf242edba4078c673d2f3a43b393ee77");
  // Both spellings must hash alike, so a caller may pass the path with or without its /api/v1
  // prefix.
  EXPECT_EQ(hashed_api_path(c, "/api/v1/user/info"), hashed_api_path(c, "/user/info"));
}

// Clears both variables before and after each test, so a value from the developer's shell can't
// change a result and none set here reaches a later test.
class EnvCase : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VORLANE_SEC_PASSWORD");
    ::unsetenv("VORLANE_ENCRYPT_RESPONSE");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(EnvCase, SecurityConfigFromEnv) {
  const std::string own_origin(settings::BUILTIN_ORIGINS[1]);
  // An unset password falls back to the default for this built-in origin, and a port such as :8443
  // already makes it another host. A password that is set but blank turns encryption off even
  // there. While the default is in use, ENCRYPT_RESPONSE=0 has no effect. With a password of one's
  // own, "0" and "FALSE" turn encrypted answers off, but "0 " with its trailing space does not.
  struct Row {
    const char* name;
    const char* password;  // nullptr: unset
    const char* encrypt;   // nullptr: unset
    std::string base;
    bool encrypted;
    bool encrypt_response;
    std::string used_password;
  } rows[] = {
      {"own host, default password", nullptr, nullptr, own_origin + "/api/v1", true, true,
       std::string(settings::DEFAULT_SEC_PASSWORD)},
      {"own host ignores ENCRYPT_RESPONSE=0", nullptr, "0", own_origin + "/api/v1", true, true,
       std::string(settings::DEFAULT_SEC_PASSWORD)},
      {"own host with a port is not own", nullptr, nullptr, own_origin + ":8443/api/v1", false,
       false, ""},
      {"other host is plain", nullptr, nullptr, "http://127.0.0.1:8080/api/v1", false, false, ""},
      {"blank password means plain everywhere", " \t", nullptr, own_origin + "/api/v1", false,
       false, ""},
      {"password trimmed, any host", " pw ", nullptr, "http://127.0.0.1:1/api/v1", true, true,
       "pw"},
      {"FALSE turns answers off", "pw", "FALSE", "http://h/api/v1", true, false, "pw"},
      {"0 turns answers off", "pw", "0", "http://h/api/v1", true, false, "pw"},
      {"\"0 \" keeps them on", "pw", "0 ", "http://h/api/v1", true, true, "pw"},
      {"empty keeps them on", "pw", "", "http://h/api/v1", true, true, "pw"},
      {"invalid UTF-8 password is unset", "\xff", nullptr, "http://h/api/v1", false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows with nullptr rely on the variable being absent, so what the previous row set must go
    // first.
    SetUp();
    if (row.password) ::setenv("VORLANE_SEC_PASSWORD", row.password, 1);
    if (row.encrypt) ::setenv("VORLANE_ENCRYPT_RESPONSE", row.encrypt, 1);
    std::optional<SecurityConfig> c = security_config_from_env(row.base);
    ASSERT_EQ(c.has_value(), row.encrypted);
    if (c) {
      EXPECT_EQ(c->encrypt_response, row.encrypt_response);
      EXPECT_EQ(c->password, row.used_password);
    }
  }
}

TEST(Security, EncryptedRequestParts) {
  SecurityConfig c = derive_security_config("pw", false);
  auto a =
      encrypt_post_request(c, "http://127.0.0.1:9/api/v1", "/passport/auth/login", "{\"a\":1}");
  auto b =
      encrypt_post_request(c, "http://127.0.0.1:9/api/v1", "/passport/auth/login", "{\"a\":1}");
  ASSERT_TRUE(a.ok() && b.ok());
  // The hashed path takes the place of the base's own path: /api/v1 is gone and only scheme, host
  // and port remain.
  EXPECT_EQ(a->url, "http://127.0.0.1:9" + hashed_api_path(c, "/passport/auth/login"));
  // 12 salt bytes make 16 base64 characters, with no padding.
  EXPECT_EQ(a->salt.size(), 16u);
  // The inputs of a and b are identical, so a difference can only come from a salt made anew for
  // each call; the bodies must differ for the same reason.
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(*a->body, *b->body);
  EXPECT_EQ(a->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(a->origin_content_type, "application/json");
  EXPECT_FALSE(a->encrypt_response);

  auto g = encrypt_get_request(c, "https://h.test/api/v1", "/notice", std::string("x"));
  ASSERT_TRUE(g.ok());
  const std::string prefix = "https://h.test" + hashed_api_path(c, "/notice") + "?q=";
  ASSERT_TRUE(g->url.starts_with(prefix));
  // The search starts after "?q=" because the prefix itself contains slashes. A bare "+" in a
  // query is often read as a space, which would spoil the base64.
  EXPECT_EQ(g->url.find_first_of("+/=", prefix.size()), std::string::npos);  // percent-encoded
  EXPECT_FALSE(g->body.has_value());
  EXPECT_EQ(g->content_type, "application/json");
  EXPECT_FALSE(g->origin_content_type.has_value());

  auto bad = encrypt_get_request(c, "not a base", "/x", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ClientErrorKind::InvalidApiBase);
}

// An encrypted answer in the same layout as a request body.
HttpAnswer sealed_answer(const SecurityConfig& c, const std::string& plain) {
  // Rows below edit headers[1] as the salt and drop it with pop_back, so x-salt must stay the last
  // of the two headers. Their mixed case also shows that names are matched without regard to case.
  auto e = encrypt_post_request(c, "http://h/api/v1", "/x", plain);
  EXPECT_TRUE(e.ok());
  return HttpAnswer{200, {{"X-Encrypt-Response", "1"}, {"x-salt", e->salt}}, *e->body};
}

TEST(Security, ReadDecryptedResponse) {
  SecurityConfig c = derive_security_config("pw", true);
  HttpAnswer good = sealed_answer(c, "{\"ok\":true}");
  struct Row {
    const char* name;
    HttpAnswer answer;
    bool with_config;
    std::optional<std::string> body;  // expected plaintext, or none for an error
    std::string error;                // expected error text prefix
  };
  HttpAnswer wrong_key = sealed_answer(derive_security_config("other", true), "x");
  HttpAnswer changed = good;
  // Swaps in another letter of the base64 alphabet, so the body still decodes and the change is
  // noticed only when the cipher checks its tag.
  changed.body[3] = changed.body[3] == 'A' ? 'B' : 'A';
  HttpAnswer short_salt = good;
  short_salt.headers[1].second = base64_encode("12345678");
  HttpAnswer bad_salt = good;
  bad_salt.headers[1].second = "!!!!";
  HttpAnswer bad_body = good;
  bad_body.body = "not base64!";
  HttpAnswer no_salt = good;
  no_salt.headers.pop_back();
  HttpAnswer spaced = good;
  spaced.body = "\n  " + good.body + "\r\n";
  HttpAnswer tiny = good;
  // Five bytes can't even hold the authentication tag, so this must end as a decryption error and
  // not as a read past the start of the data.
  tiny.body = base64_encode("short");
  HttpAnswer not_utf8 = good;
  not_utf8.body = "\xff";
  const Row rows[] = {
      {"decrypted", good, true, "{\"ok\":true}", ""},
      {"white space around the body", spaced, true, "{\"ok\":true}", ""},
      {"plain answer returned as read", HttpAnswer{401, {}, "raw"}, true, "raw", ""},
      {"yes is not encrypted", HttpAnswer{200, {{"x-encrypt-response", "yes"}}, "raw"}, true, "raw",
       ""},
      {"no configuration", good, false, std::nullopt, "收到加密响应但未配置 SEC_PASSWORD"},
      {"no salt", no_salt, true, std::nullopt, "加密响应缺少 x-salt"},
      {"salt not base64", bad_salt, true, std::nullopt, "x-salt base64: "},
      {"salt of 8 bytes", short_salt, true, std::nullopt, "x-salt length 8 (want 12)"},
      {"body not base64", bad_body, true, std::nullopt, "encrypted response base64: "},
      {"body not UTF-8 counts as empty", not_utf8, true, std::nullopt, "AES decrypt: "},
      {"wrong key", wrong_key, true, std::nullopt, "AES decrypt: "},
      {"changed byte", changed, true, std::nullopt, "AES decrypt: "},
      {"shorter than the tag", tiny, true, std::nullopt, "AES decrypt: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got =
        read_decrypted_response(row.answer, row.with_config ? std::optional(c) : std::nullopt);
    if (row.body) {
      ASSERT_TRUE(got.ok()) << got.error().transport_text();
      EXPECT_EQ(got->body, *row.body);
      EXPECT_EQ(got->status, row.answer.status);
    } else {
      ASSERT_FALSE(got.ok());
      ASSERT_EQ(got.error().kind(), ClientErrorKind::Transport);
      EXPECT_TRUE(got.error().transport_text().starts_with(row.error))
          << got.error().transport_text();
      // "pw" is the password of the configuration in use, and no error text may carry it.
      EXPECT_EQ(got.error().transport_text().find("pw"), std::string::npos);
    }
  }
}

TEST(Base64, StrictDecoding) {
  // Each byte string has exactly one accepted spelling. "YQ==" and "YR==" would both give "a" if
  // the unused bits were ignored: Q is 16 (010000) and R is 17 (010001), and the low four bits
  // must be zero. White space is refused here as well, so callers that allow it have to strip it
  // first.
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> bytes;
  } rows[] = {
      {"empty", "", ""},
      {"one byte", "YQ==", "a"},
      {"two bytes", "YWI=", "ab"},
      {"three bytes", "YWJj", "abc"},
      {"missing padding", "YQ", std::nullopt},
      {"padding in the middle", "YQ==YWJj", std::nullopt},
      {"url alphabet", "-_-_", std::nullopt},
      {"non-zero trailing bits", "YR==", std::nullopt},
      {"inner space", "YW Jj", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = base64_decode(row.text);
    ASSERT_EQ(got.ok(), row.bytes.has_value());
    if (row.bytes) {
      EXPECT_EQ(*got, *row.bytes);
      // Encoding the result again must return the very same text, which holds only while decoding
      // is strict.
      EXPECT_EQ(base64_encode(*got), row.text);
    }
  }
}

}  // namespace
}  // namespace vorla

namespace vorla {
namespace {

TEST(SecurityDeathTest, RelativePathIsADefect) {
  SecurityConfig c = derive_security_config("pw", true);
  // A path without its leading slash is a caller's mistake and ends the process instead of
  // returning an error. The death test runs the call in a child process, so the other tests go on.
  EXPECT_DEATH((void)hashed_api_path(c, "user/info"), "path must be absolute");
}

}  // namespace
}  // namespace vorla
