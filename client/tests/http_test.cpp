#include "client/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/security.hpp"

namespace vorla {
namespace {

// Each request with the encryption setting the environment gives its base, as the program reads it.
ClientResult<RawResponse> send_api(const ApiRequest& request) {
  return api_request(request, security_config_from_env(request.base));
}

TEST(NormalizeBearer, Table) {
  struct Row {
    const char* name;
    SessionAuth auth;
    std::optional<std::string> value;
    ClientErrorKind kind;
  } rows[] = {
      {"valid", {"Bearer abc", "tok"}, "Bearer abc", {}},
      {"trimmed", {" \tBearer abc\u3000", ""}, "Bearer abc", {}},
      {"bearer alone", {"Bearer ", ""}, std::nullopt, ClientErrorKind::InvalidAuthData},
      {"bearer and spaces", {"Bearer    ", ""}, std::nullopt, ClientErrorKind::InvalidAuthData},
      {"lower-case b", {"bearer abc", ""}, std::nullopt, ClientErrorKind::InvalidAuthData},
      {"other scheme", {"Basic abc", ""}, std::nullopt, ClientErrorKind::InvalidAuthData},
      {"token as credential",
       {"Bearer tok", " tok "},
       std::nullopt,
       ClientErrorKind::TokenAsAuthorization},
      {"empty token skips the check", {"Bearer tok", "  "}, "Bearer tok", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = normalize_bearer(row.auth);
    ASSERT_EQ(got.ok(), row.value.has_value());
    if (row.value) {
      EXPECT_EQ(*got, *row.value);
    } else {
      EXPECT_EQ(got.error().kind(), row.kind);
    }
  }
}

TEST(HttpReasonPhrase, Table) {
  struct Row {
    std::uint16_t status;
    std::optional<std::string_view> phrase;
  } rows[] = {
      {200, "OK"},           {301, "Moved Permanently"},   {404, "Not Found"},
      {418, "I'm a teapot"}, {503, "Service Unavailable"}, {299, std::nullopt},
      {0, std::nullopt},     {600, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(http_reason_phrase(row.status), row.phrase);
  }
}

TEST(IsPostMethod, Table) {
  for (const char* yes : {"POST", "Post", "post"}) EXPECT_TRUE(is_post_method(yes)) << yes;
  for (const char* no : {"PUT", "posts", "", " post", "GET"})
    EXPECT_FALSE(is_post_method(no)) << no;
}

TEST(ErrorTexts, Redaction) {
  struct Row {
    const char* name;
    std::string out;
    std::string expected;
  } rows[] = {
      {"url inside a sentence",
       mask_urls("error sending request for url (http://h.test/a?b=1) now"),
       "error sending request for url ([url] now"},
      {"url at the end", mask_urls("see https://h.test/x"), "see [url]"},
      {"two urls", mask_urls("http://a b https://c"), "[url] b [url]"},
      {"url up to unicode white space", mask_urls("x http://a\u3000y"), "x [url]\u3000y"},
      {"no url unchanged", mask_urls("plain text httpx://"), "plain text httpx://"},
      {"secret replaced everywhere", redact_secrets("tok tok", {"tok"}), "[redacted] [redacted]"},
      {"empty secret ignored", redact_secrets("abc", {"", "b"}), "a[redacted]c"},
      {"later secrets see replaced text", redact_secrets("Bearer xyz", {"Bearer xyz", "xyz"}),
       "[redacted]"},
      {"cause appended",
       http_error_message("Timeout was reached", "Operation timed out after 300 ms"),
       "Timeout was reached（Operation timed out after 300 ms）"},
      {"cause already inside", http_error_message("Couldn't connect: refused", "refused"),
       "Couldn't connect: refused"},
      {"empty cause", http_error_message("Timeout", ""), "Timeout"},
      {"password in any case", http_error_message("bad PassWord", ""), "HTTP 客户端错误"},
      {"at sign", http_error_message("proxy http://u:p@h", ""), "HTTP 客户端错误"},
      {"at sign in the cause", http_error_message("failed", "u@h"), "HTTP 客户端错误"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.out, row.expected);
  }
}

TEST(ErrorTexts, RedactErrorTouchesOnlyTexts) {
  const std::vector<std::string> secrets = {"s3cret"};
  EXPECT_EQ(redact_error(ClientError::transport("x s3cret"), secrets).transport_text(),
            "x [redacted]");
  ClientError api = redact_error(ClientError::api({"HTTP 400：s3cret", 400, true, false}), secrets);
  EXPECT_EQ(api.api_info().message, "HTTP 400：[redacted]");
  EXPECT_TRUE(api.api_info().relogin);
  EXPECT_EQ(redact_error(ClientError::missing_field("s3cret"), secrets),
            ClientError::missing_field("s3cret"));
}

TEST(ErrorTexts, SessionSecrets) {
  struct Row {
    const char* name;
    SessionAuth auth;
    std::vector<std::string> expected;
  } rows[] = {
      {"credential trimmed", {"Bearer  abc\u3000", "tok"}, {"Bearer  abc\u3000", "tok", "abc"}},
      {"no bearer prefix", {"Basic abc", ""}, {"Basic abc", "", ""}},
      {"prefix is case-sensitive", {"bearer abc", "t"}, {"bearer abc", "t", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(session_secrets(row.auth), row.expected);
  }
}

TEST(BuildHttpClient, ProxyTexts) {
  struct Row {
    const char* name;
    std::optional<std::string> proxy;
    bool ok;
    std::optional<std::string> explicit_proxy;
  } rows[] = {
      {"none", std::nullopt, true, std::nullopt},
      {"blank is none", std::string(" \n"), true, std::nullopt},
      {"scheme added", std::string(" 127.0.0.1:7890 "), true, std::string("http://127.0.0.1:7890")},
      {"socks5 kept", std::string("socks5://127.0.0.1:7891"), true,
       std::string("socks5://127.0.0.1:7891")},
      {"unsupported scheme", std::string("ftp://127.0.0.1:21"), false, std::nullopt},
      {"not a URL", std::string("http://[::1"), false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto c = build_http_client(row.proxy);
    ASSERT_EQ(c.ok(), row.ok);
    if (row.ok) {
      EXPECT_EQ(c->explicit_proxy(), row.explicit_proxy);
      EXPECT_EQ(c->limits().total_timeout, std::chrono::seconds(30));
      EXPECT_EQ(c->limits().max_redirects, 5);
      EXPECT_EQ(c->limits().body_cap, 8u * 1024 * 1024);
    } else {
      EXPECT_EQ(c.error().kind(), ClientErrorKind::Transport);
    }
  }
  // A proxy text with a password never reaches the error text.
  auto bad = build_http_client(std::string("ftp://user:password@127.0.0.1"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().transport_text().find("password"), std::string::npos);
}

TEST(SendHttp, InvalidHeaderValueFailsBeforeSending) {
  auto c = build_http_client(std::nullopt);
  ASSERT_TRUE(c.ok());
  HttpRequest req;
  req.url = "http://127.0.0.1:9/x";
  req.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  auto got = send_http(*c, req);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().stage, HttpFailure::Stage::Send);
  EXPECT_EQ(got.error().error.kind(), ClientErrorKind::Transport);

  ApiRequest api;
  api.base = "http://127.0.0.1:9/api/v1";
  api.auth = {"Bearer a\nb", ""};
  api.path = "/user/info";
  auto sent = send_api(api);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().transport_text().find("a\nb"), std::string::npos);
}

}  // namespace
}  // namespace vorla
