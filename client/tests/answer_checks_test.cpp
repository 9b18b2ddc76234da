/*
 * Feeds HTTP statuses and bodies to the answer parsers and compares the result or the exact error
 * text. Most cases are table rows, and a trace with the row's name tells which one failed. Generic
 * answers go through two functions that must agree with each other, while login answers are
 * compared field by field. The last test works on real files in a temporary folder, because a
 * failure that demands a new login must also remove the stored session.
 */
#include "client/answer_checks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testsupport/temp_dir.hpp"

namespace vorla {
namespace {

// A 2xx status alone is not enough: a "status" field of "fail" or "error" turns a 200 into an
// error, while 1, null or a missing field does not. Only the 401 rows expect relogin, even when
// the body is not JSON.
TEST(AnswerChecks, StatusesAndStatusField) {
  // 6 + 600 + 7 = 613 characters, well over the 500 that an error text keeps. All are ASCII, so
  // cutting the expected text by bytes equals cutting it by characters.
  std::string html = "<html>" + std::string(600, 'x') + "</html>";
  struct Row {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> message;  // none: success
    bool relogin;
  } rows[] = {
      {"200 object", 200, R"({"data":1})", std::nullopt, false},
      {"204 with white space around", 204, " {\"a\":1}\n", std::nullopt, false},
      {"status success", 200, R"({"status":"success"})", std::nullopt, false},
      {"status number is success", 200, R"({"status":1})", std::nullopt, false},
      {"status null is success", 200, R"({"status":null})", std::nullopt, false},
      {"array is success", 200, "[1,2]", std::nullopt, false},
      {"status fail", 200, R"({"status":"fail","message":"余额不足"})", "HTTP 200：余额不足",
       false},
      {"status fail without texts", 200, R"({"status":"error"})", R"(HTTP 200：{"status":"error"})",
       false},
      {"401 message relogin", 401, R"({"message":"未登录"})", "HTTP 401：未登录", true},
      {"401 not json still relogin", 401, "denied", "HTTP 401：denied", true},
      {"500 html cut", 500, html, "HTTP 500：" + html.substr(0, 500) + "…", false},
      {"502 empty", 502, "", "HTTP 502：（空）", false},
      {"502 white space", 502, " \n ", "HTTP 502：（空）", false},
      {"not json at 200", 200, "ok", "HTTP 200：ok", false},
      {"trailing text", 200, "{} x", "HTTP 200：{} x", false},
      {"invalid utf-8 in a string", 200, "{\"a\":\"\xff\"}", "HTTP 200：{\"a\":\"\uFFFD\"}", false},
      {"message and equal error once", 422, R"({"message":"bad","error":"bad"})", "HTTP 422：bad",
       false},
      {"message, error and errors by name", 422,
       R"({"message":"invalid","error":"e","errors":{"zeta":"z1","email":["e1","e2",3]}})",
       "HTTP 422：invalid；e；email: e1；email: e2；zeta: z1", false},
      {"blank message skipped", 400, R"({"message":"  ","error":" e "})", "HTTP 400：e", false},
      {"300 is no success", 300, R"({"data":1})", R"(HTTP 300：{"data":1})", false},
  };
  // The row with named errors gives zeta before email but expects email first, so the output is
  // ordered by name and not by position. The number 3 in the email list yields no text.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_api_response(row.status, row.body);
    auto checked = check_action_response(row.status, row.body);
    // These must be ASSERTs: the lines below read error(), which is there only if the call failed.
    ASSERT_EQ(parsed.ok(), !row.message.has_value());
    ASSERT_EQ(checked.ok(), !row.message.has_value());
    if (row.message) {
      ASSERT_EQ(parsed.error().kind(), ClientErrorKind::Api);
      EXPECT_EQ(parsed.error().api_info().message, *row.message);
      EXPECT_EQ(parsed.error().api_info().status, row.status);
      EXPECT_EQ(parsed.error().api_info().relogin, row.relogin);
      // Full equality, so the two functions may not drift apart in message, status or flags.
      EXPECT_EQ(checked.error(), parsed.error());
    }
  }
}

// Tests the limit from both sides: nesting of exactly kMaxJsonDepth is accepted, and 100000 levels
// must come back as an ordinary Api error instead of exhausting the call stack.
TEST(AnswerChecks, DepthLimit) {
  std::string ok_depth = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_api_response(200, ok_depth).ok());
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto got = parse_api_response(200, deep);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ClientErrorKind::Api);
}

// Text fields are trimmed, and is_admin is true only for true or the number 1; "1" and 1.5 count
// as false. An auth_data that is just "Bearer " plus the token is refused with an error kind of
// its own.
TEST(ParseLoginResponse, Table) {
  struct Row {
    const char* name;
    std::uint16_t status;
    std::string body;
    // Each row sets exactly one of answer and error; the loop dereferences error whenever answer
    // is empty.
    std::optional<LoginAnswer> answer;
    std::optional<ClientError> error;
  } rows[] = {
      {"valid", 200, R"({"data":{"auth_data":" Bearer abc ","token":" t1 ","is_admin":true}})",
       LoginAnswer{"Bearer abc", "t1", true}, std::nullopt},
      {"is_admin 1", 200, R"({"data":{"auth_data":"Bearer abc","token":"t1","is_admin":1}})",
       LoginAnswer{"Bearer abc", "t1", true}, std::nullopt},
      {"is_admin text", 200, R"({"data":{"auth_data":"Bearer abc","token":"t1","is_admin":"1"}})",
       LoginAnswer{"Bearer abc", "t1", false}, std::nullopt},
      {"is_admin fraction", 200,
       R"({"data":{"auth_data":"Bearer abc","token":"t1","is_admin":1.5}})",
       LoginAnswer{"Bearer abc", "t1", false}, std::nullopt},
      {"no data", 200, R"({"status":"success"})", std::nullopt,
       ClientError::api({"HTTP 200：响应缺少 auth_data 或 token", 200, false, false})},
      {"no Bearer", 200, R"({"data":{"auth_data":"abc","token":"t1"}})", std::nullopt,
       ClientError(ClientErrorKind::InvalidAuthData)},
      {"token as authorization", 200, R"({"data":{"auth_data":"Bearer t1","token":"t1"}})",
       std::nullopt, ClientError(ClientErrorKind::TokenAsAuthorization)},
      {"refused", 400, R"({"message":"密码错误"})", std::nullopt,
       ClientError::api({"HTTP 400：密码错误", 400, false, false})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_login_response(row.status, row.body);
    ASSERT_EQ(got.ok(), row.answer.has_value());
    if (row.answer) {
      EXPECT_EQ(got->auth_data, row.answer->auth_data);
      EXPECT_EQ(got->token, row.answer->token);
      EXPECT_EQ(got->is_admin, row.answer->is_admin);
    } else {
      EXPECT_EQ(got.error(), *row.error);
    }
  }
}

TEST(NodeListFailure, ReloginClearsFilesAndSession) {
  const testsupport::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the call under test.
  std::ofstream(dir / "session.json") << "{}";
  std::ofstream(dir / "subscribe-cache.yaml") << "a: 1";
  int forgotten = 0;
  auto plain = node_list_failure(dir, ClientError::transport("refused"), [&] { ++forgotten; });
  // Comparing the dumped text also fixes the order of the keys and the empty node list, not only
  // the values.
  EXPECT_EQ(
      plain.dump(),
      R"({"ok":false,"relogin":false,"message":"节点列表读取失败。网络错误。原文：refused","nodes":[]})");
  EXPECT_EQ(forgotten, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "session.json"));

  // The third value is the relogin flag. It alone makes this call differ in effect from the one
  // above: the files go and the callback runs.
  auto relogin = node_list_failure(dir, ClientError::api({"HTTP 401：x", 401, true, false}),
                                   [&] { ++forgotten; });
  EXPECT_TRUE(relogin["relogin"].get<bool>());
  EXPECT_EQ(relogin["message"], "节点列表读取失败。原文：HTTP 401：x。请重新登录。");
  // The counter is shared by both calls, so 1 means that the transport error did not call it and
  // the relogin error called it once.
  EXPECT_EQ(forgotten, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "session.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "subscribe-cache.yaml"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorla
