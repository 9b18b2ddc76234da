/*
 * Fixes the texts users see for client errors, together with the helpers that build, shorten and
 * rewrite those texts. The message table also acts as a coverage check, because it fails when an
 * error kind has no row. Further tables cover time formatting, and a fixture with its own
 * temporary folder checks which session files are deleted. The expected strings are exact, so a
 * change of wording or punctuation in the client has to be made here too.
 */
#include "client/errors.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "client/settings.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla {
namespace {

// Some kinds share one text: both subscribe URL kinds, and the three kinds for unexpected content.
// MissingField has four rows, because its text depends on the field name and falls back to a
// general one for a name it does not know.
TEST(ClientErrorMessage, EveryKind) {
  struct Row {
    const char* name;
    ClientError error;
    std::string message;
    bool relogin;
  };
  const Row rows[] = {
      {"NotImplemented", ClientError(ClientErrorKind::NotImplemented), "该步骤尚未实现。", false},
      {"InvalidApiBase", ClientError(ClientErrorKind::InvalidApiBase),
       "API 基址无效。示例：" + std::string(settings::DEFAULT_API_BASE), false},
      {"InvalidAuthData", ClientError(ClientErrorKind::InvalidAuthData),
       "auth_data 无效（须已含 Bearer 前缀）。未保存会话。", false},
      {"TokenAsAuthorization", ClientError(ClientErrorKind::TokenAsAuthorization),
       "已拒绝保存：订阅 token 不能当作 Authorization。", false},
      {"InvalidSubscribeUrl", ClientError(ClientErrorKind::InvalidSubscribeUrl),
       "订阅地址无效。已拒绝手拼 /s/{token}。", false},
      {"SubscribeUrlRefused", ClientError(ClientErrorKind::SubscribeUrlRefused),
       "订阅地址无效。已拒绝手拼 /s/{token}。", false},
      {"UnexpectedShape", ClientError(ClientErrorKind::UnexpectedShape),
       "响应不在已冻结的形态内。Unknown", false},
      {"UnexpectedFormat", ClientError(ClientErrorKind::UnexpectedFormat),
       "响应不在已冻结的形态内。Unknown", false},
      {"UndecodableContent", ClientError(ClientErrorKind::UndecodableContent),
       "响应不在已冻结的形态内。Unknown", false},
      {"MissingCredentials", ClientError(ClientErrorKind::MissingCredentials), "请填写邮箱和密码。",
       false},
      {"MissingField email_code", ClientError::missing_field("email_code"), "请填写邮箱验证码。",
       false},
      {"MissingField password", ClientError::missing_field("password"), "请填写密码。", false},
      {"MissingField email", ClientError::missing_field("email"), "请填写邮箱。", false},
      {"MissingField other", ClientError::missing_field("invite_code"), "请填写完整后再提交。",
       false},
      {"Transport", ClientError::transport("connection refused"),
       "网络错误。原文：connection refused", false},
      {"Api plain", ClientError::api({"HTTP 500：boom", 500, false, false}), "原文：HTTP 500：boom",
       false},
      {"Api relogin", ClientError::api({"HTTP 401：expired", 401, true, false}),
       "原文：HTTP 401：expired。请重新登录。", true},
      {"Api subscription unavailable", ClientError::api({"HTTP 403：no", 403, false, true}),
       "原文：HTTP 403：no。订阅不可用，可刷新或重新登录。", false},
      {"Api both flags in order", ClientError::api({"HTTP 401：x", 401, true, true}),
       "原文：HTTP 401：x。订阅不可用，可刷新或重新登录。。请重新登录。", true},
  };
  // Marks every kind that a row has used. The loop after the table then names each kind without a
  // row, so a newly added kind cannot go without a tested message.
  bool seen[kClientErrorKindCount] = {};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    seen[static_cast<int>(row.error.kind())] = true;
    ClientErrorMessage got = client_error_message(row.error);
    EXPECT_EQ(got.message, row.message);
    EXPECT_EQ(got.relogin, row.relogin);
  }
  for (int k = 0; k < kClientErrorKindCount; ++k) {
    EXPECT_TRUE(seen[k]) << client_error_kind_name(static_cast<ClientErrorKind>(k));
  }
}

// Samples of the numbering: a kind inserted in the middle shifts the later ones and fails here.
// Api has to stay last, as it is tied to kClientErrorKindCount - 1.
TEST(ClientError, KindsKeepTheirFixedOrder) {
  EXPECT_EQ(static_cast<int>(ClientErrorKind::NotImplemented), 0);
  EXPECT_EQ(static_cast<int>(ClientErrorKind::UnexpectedShape), 6);
  EXPECT_EQ(static_cast<int>(ClientErrorKind::MissingField), 10);
  EXPECT_EQ(static_cast<int>(ClientErrorKind::Api), kClientErrorKindCount - 1);
  EXPECT_EQ(client_error_kind_name(ClientErrorKind::TokenAsAuthorization), "TokenAsAuthorization");
}

// The status prefix is added unless the text already starts with it in upper case. A text of white
// space only, the ideographic space included, becomes the empty marker, but other texts keep their
// outer spaces.
TEST(MakeApiError, Table) {
  struct Row {
    const char* name;
    std::uint16_t status;
    std::string text;
    std::string message;
  } rows[] = {
      {"prefixed", 422, "bad input", "HTTP 422：bad input"},
      {"blank becomes empty marker", 502, " \n\u3000", "HTTP 502：（空）"},
      {"empty", 502, "", "HTTP 502：（空）"},
      {"already prefixed kept", 200, "HTTP 200：响应超过 8 MiB", "HTTP 200：响应超过 8 MiB"},
      {"text not trimmed", 400, " x ", "HTTP 400： x "},
      {"lower-case http is prefixed", 400, "http 1", "HTTP 400：http 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The two flags are given different values, so swapping them on the way into the error would
    // show up below.
    ClientError e = make_api_error(row.status, row.text, true, false);
    ASSERT_EQ(e.kind(), ClientErrorKind::Api);
    EXPECT_EQ(e.api_info().message, row.message);
    EXPECT_EQ(e.api_info().status, row.status);
    EXPECT_TRUE(e.api_info().relogin);
    EXPECT_FALSE(e.api_info().subscription_unavailable);
  }
}

// The limit counts characters, not bytes: 500 of these take 1500 bytes in UTF-8 and still pass
// uncut. The 501st character is replaced by an ellipsis.
TEST(TruncateMessage, CountsScalarValues) {
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "字";
  EXPECT_EQ(truncate_message(chinese), chinese);
  EXPECT_EQ(truncate_message(chinese + "x"), chinese + "…");
  EXPECT_EQ(truncate_message(""), "");
}

TEST(BodyErrorText, Table) {
  // The bodies with broken bytes are split into two literals because a hex escape takes every hex
  // digit after it; "\xff" followed directly by b would be read as one longer escape.
  struct Row {
    const char* name;
    std::string body;
    std::string text;
  } rows[] = {
      {"empty", "", "（空）"},
      {"white space", " \r\n\t ", "（空）"},
      {"trimmed", "  <h1>Bad Gateway</h1>\n", "<h1>Bad Gateway</h1>"},
      {"invalid byte replaced",
       "a\xff"
       "b",
       "a\uFFFDb"},
      {"truncated sequence replaced once",
       "a\xe4\xbd"
       "b",
       "a\uFFFDb"},
      {"surrogate bytes replaced per byte", "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
  };
  // The replacement count follows the kind of damage. E4 BD is the valid beginning of a three-byte
  // character and gives one U+FFFD, while ED can never be followed by A0, so each of those three
  // bytes gives its own.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(body_error_text(row.body), row.text);
  }
  EXPECT_EQ(body_error_text(std::string(600, 'h')), std::string(500, 'h') + "…");
}

// The hint is put in front of the original text for transport and Api errors alike, and the status
// and flags of an Api error survive it.
TEST(RewriteErrorHint, Table) {
  EXPECT_EQ(rewrite_error_hint(ClientError::transport("IP not in WhiteList")).transport_text(),
            "Unknown：IP not in WhiteList");
  ClientError api =
      rewrite_error_hint(ClientError::api({"HTTP 400：数据无法还原", 400, true, false}));
  EXPECT_EQ(api.api_info().message, "Unknown：HTTP 400：数据无法还原");
  EXPECT_EQ(api.api_info().status, 400);
  EXPECT_TRUE(api.api_info().relogin);
  // Without a known phrase in the text the error comes back unchanged.
  EXPECT_EQ(rewrite_error_hint(ClientError::transport("timeout")).transport_text(), "timeout");
  // The field name resembles the phrase matched above, but a MissingField error must not be
  // rewritten.
  EXPECT_EQ(rewrite_error_hint(ClientError::missing_field("whitelist")),
            ClientError::missing_field("whitelist"));
}

// Valid times run from 0 to the last second of the year 9999. For 1709210096, 19782 whole days
// lead to 2024-02-29 and 45296 seconds remain, which is 12:34:56; the seconds are dropped, not
// rounded.
TEST(FormatUnixTime, Table) {
  struct Row {
    const char* name;
    std::int64_t seconds;
    std::optional<std::string> text;
  } rows[] = {
      {"epoch", 0, "1970-01-01 00:00 UTC"},
      {"negative", -1, std::nullopt},
      {"seconds dropped", 59, "1970-01-01 00:00 UTC"},
      {"leap day 2024", 1709210096, "2024-02-29 12:34 UTC"},
      {"end of 2000", 978307199, "2000-12-31 23:59 UTC"},
      {"last second of 9999", 253402300799, "9999-12-31 23:59 UTC"},
      {"year 10000", 253402300800, std::nullopt},
      {"int64 max", INT64_MAX, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_unix_time(row.seconds), row.text);
  }
}

// GoogleTest creates a new fixture object for each test, so no files carry over from one test to
// the next.
class ClearSessionFiles : public ::testing::Test {
 protected:
  void touch(const char* name) { std::ofstream(dir_ / name) << "x"; }
  // Must stay declared before dir_, whose initialiser reads the path from it.
  testsupport::TempDir tmp_;
  const std::filesystem::path dir_ = tmp_.path();
};

// Clearing twice, or without ever having logged in, has to count as success.
TEST_F(ClearSessionFiles, MissingFilesAreFine) { EXPECT_TRUE(clear_session_files(dir_).ok()); }

TEST_F(ClearSessionFiles, RemovesBoth) {
  touch("session.json");
  touch("subscribe-cache.yaml");
  // A neighbour that has to survive: clearing the session must not lose the chosen API address.
  touch("api-base.json");
  ASSERT_TRUE(clear_session_files(dir_).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "subscribe-cache.yaml"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "api-base.json"));
}

TEST_F(ClearSessionFiles, ReportsTheFirstFailureAndStillTriesTheSecond) {
  // A non-empty folder under the first name cannot be removed; the second file still goes.
  std::filesystem::create_directory(dir_ / "session.json");
  // Makes the folder non-empty, which is what causes its removal to fail.
  touch("session.json/inner");
  touch("subscribe-cache.yaml");
  Status<std::string> st = clear_session_files(dir_);
  ASSERT_FALSE(st.ok());
  // Looks only for the part that introduces the system's error number, since the number and its
  // wording depend on the platform.
  EXPECT_NE(st.error().find("(os error "), std::string::npos) << st.error();
  // Shows that the first failure is remembered without ending the work early.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "subscribe-cache.yaml"));
}

}  // namespace
}  // namespace vorla
