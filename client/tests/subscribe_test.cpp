/*
 * Checks the path from the server's subscription summary to usable proxy content.
 * read_subscribe_answer turns status and body into display texts or an Api error,
 * subscription_request_url prepares the address, fetch_subscription_content screens it, and
 * decode_subscription_body handles content that arrives as base64. Display fields that can't be
 * read become placeholder texts, but a missing subscription address fails the whole answer.
 */
#include "client/subscribe.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorla {
namespace {

// Wraps the given members in an otherwise valid answer, so a row tests only its own field. The
// comma is added only when there are members, as a trailing one would make the JSON invalid.
std::string summary(const std::string& data_members) {
  return R"({"status":"success","data":{"subscribe_url":"https://sub.example/s/abc")" +
         (data_members.empty() ? std::string() : "," + data_members) + "}}";
}

// Plain bytes have no decimals; from 1024 on there are two, so 1536 / 1024 reads "1.50 KiB". TiB
// is the largest unit, and bigger values just grow in number.
TEST(ByteText, UnitsAndRounding) {
  struct Row {
    std::uint64_t n;
    const char* text;
  } rows[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {10ULL << 30, "10.00 GiB"},
      {1ULL << 40, "1.00 TiB"},
      {2048ULL << 40, "2048.00 TiB"},  // stays in TiB
  };
  for (const Row& row : rows) EXPECT_EQ(byte_text(row.n), row.text) << row.n;
}

TEST(ReadSubscribeAnswer, DisplayTexts) {
  struct Row {
    const char* name;
    std::string members;
    // A pointer to member lets one table check different fields of the result.
    std::string SubscribeInfo::*field;
    std::string expected;
  } rows[] = {
      {"plan null", R"("plan":null)", &SubscribeInfo::plan, "无套餐"},
      {"plan missing", "", &SubscribeInfo::plan, "无套餐"},
      {"plan without name", R"("plan":{})", &SubscribeInfo::plan, "Unknown"},
      {"plan a text", R"("plan":"Pro")", &SubscribeInfo::plan, "Unknown"},
      {"plan name trimmed", R"("plan":{"name":"  Pro "})", &SubscribeInfo::plan, "Pro"},
      {"traffic", R"("u":0,"d":1536,"transfer_enable":10737418240)", &SubscribeInfo::traffic,
       "上行 0 B · 下行 1.50 KiB · 已用 1.50 KiB / 总量 10.00 GiB"},
      {"traffic without d", R"("u":1024,"transfer_enable":2048)", &SubscribeInfo::traffic,
       "上行 1.00 KiB · 下行 Unknown · 已用 Unknown / 总量 2.00 KiB"},
      {"traffic negative and fraction", R"("u":-1,"d":1.5)", &SubscribeInfo::traffic,
       "上行 Unknown · 下行 Unknown · 已用 Unknown / 总量 Unknown"},
      {"traffic saturates", R"("u":18446744073709551615,"d":5)", &SubscribeInfo::traffic,
       "上行 16777216.00 TiB · 下行 5 B · 已用 16777216.00 TiB / 总量 Unknown"},
      {"expired_at null", R"("expired_at":null)", &SubscribeInfo::expires, "未设置"},
      {"expired_at missing", "", &SubscribeInfo::expires, "Unknown"},
      {"expired_at negative", R"("expired_at":-5)", &SubscribeInfo::expires, "Unknown"},
      {"expired_at fraction", R"("expired_at":1.5)", &SubscribeInfo::expires, "Unknown"},
      {"expired_at epoch", R"("expired_at":0)", &SubscribeInfo::expires, "1970-01-01 00:00 UTC"},
      {"reset_day 1", R"("reset_day":1)", &SubscribeInfo::reset_day, "1 天"},
      {"reset_day null", R"("reset_day":null)", &SubscribeInfo::reset_day, "无"},
      {"reset_day text", R"("reset_day":"1")", &SubscribeInfo::reset_day, "Unknown"},
      {"email missing", "", &SubscribeInfo::email, "Unknown"},
      {"email blank", R"("email":"  ")", &SubscribeInfo::email, "Unknown"},
      {"email trimmed", R"("email":" a@b.test ")", &SubscribeInfo::email, "a@b.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientResult<SubscribeInfo> info = read_subscribe_answer(200, summary(row.members));
    ASSERT_TRUE(info) << client_error_message(info.error()).message;
    EXPECT_EQ((*info).*row.field, row.expected);
  }
}

TEST(ReadSubscribeAnswer, TokenIsKeptButNeverBecomesTheUrl) {
  ClientResult<SubscribeInfo> info = read_subscribe_answer(200, summary(R"("token":" tk1 ")"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->subscribe_url, "https://sub.example/s/abc");
  // The token is trimmed and passed on, yet the address above still comes from subscribe_url
  // alone.
  EXPECT_EQ(info->token, std::optional<std::string>("tk1"));

  ClientResult<SubscribeInfo> blank =
      read_subscribe_answer(200, R"({"status":"success","data":{"subscribe_url":"  ","token":"tk1"}})");
  // With a blank address the answer is refused even though a token is at hand, and signing in
  // again is not asked for, since that would not help.
  ASSERT_FALSE(blank);
  ASSERT_EQ(blank.error().kind(), ClientErrorKind::Api);
  EXPECT_EQ(blank.error().api_info().message, "HTTP 200：响应没有 data.subscribe_url，已拒绝手拼订阅地址");
  EXPECT_FALSE(blank.error().api_info().relogin);
}

TEST(ReadSubscribeAnswer, RefusedAnswers) {
  struct Row {
    const char* name;
    std::uint16_t status;
    const char* body;
    bool relogin;
  } rows[] = {
      {"401", 401, R"({"message":"未登录"})", true},
      {"500 not json", 500, "<html>", false},
      {"failing status", 200, R"({"status":"fail","message":"x"})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClientResult<SubscribeInfo> info = read_subscribe_answer(row.status, row.body);
    ASSERT_FALSE(info);
    ASSERT_EQ(info.error().kind(), ClientErrorKind::Api);
    EXPECT_EQ(info.error().api_info().relogin, row.relogin);
  }
}

TEST(SubscriptionRequestUrl, FlagMetaAddedOnce) {
  struct Row {
    const char* in;
    // The joining character depends on how the address ends: "?" when there is no query, nothing
    // after a trailing "?" or "&", and "&" otherwise. Only a whole parameter equal to flag=meta
    // counts as present, so xflag=meta and flag=other stay and flag=meta is added behind them.
    const char* out;
  } rows[] = {
      {"https://s.test/a", "https://s.test/a?flag=meta"},
      {"https://s.test/a?", "https://s.test/a?flag=meta"},
      {"https://s.test/a?x=1&", "https://s.test/a?x=1&flag=meta"},
      {"https://s.test/a?x=1", "https://s.test/a?x=1&flag=meta"},
      {"https://s.test/a?x=1&flag=meta", "https://s.test/a?x=1&flag=meta"},
      {"https://s.test/a?flag=meta&x=1", "https://s.test/a?flag=meta&x=1"},
      {"https://s.test/a?flag=other", "https://s.test/a?flag=other&flag=meta"},
      {"https://s.test/a?xflag=meta", "https://s.test/a?xflag=meta&flag=meta"},
  };
  for (const Row& row : rows) EXPECT_EQ(subscription_request_url(row.in), row.out) << row.in;
}

TEST(DecodeSubscriptionBody, Base64Form) {
  // "proxies:\n  - {name: a}\n" in base64, then split by white space of several kinds.
  const std::string encoded = "cHJveGllczoKICAtIHtuYW1lOiBhfQo=";
  EXPECT_EQ(decode_subscription_body(encoded), std::optional<std::string>("proxies:\n  - {name: a}\n"));
  // White space is removed before the strict decoding, and that includes the ideographic space,
  // which is three bytes long in UTF-8.
  EXPECT_EQ(decode_subscription_body("cHJveGll\r\nczoKICAt \tIHtuYW1l\xE3\x80\x80OiBhfQo="),
            std::optional<std::string>("proxies:\n  - {name: a}\n"));
  struct Row {
    const char* name;
    std::string text;
  } refused[] = {
      {"short", "cHJveGllcw=="},                   // "proxies", 12 bytes
      {"not a multiple of 4", "cHJveGllczoKICAtIHtuYW1lOiBhfQo"},
      {"no proxies", "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQ="},
      {"not base64", "!!!!!!!!!!!!!!!!"},
      {"not utf-8", "cHJveGllc/8AAAAAAAAA"},
  };
  for (const Row& row : refused) EXPECT_FALSE(decode_subscription_body(row.text)) << row.name;
}

TEST(FetchSubscriptionContent, RefusesBadUrlsBeforeAnyRequest) {
  for (const char* url : {"https://s.test/a#frag", "https://s.test/a b", "ftp://s.test/a",
                          "HTTPS://s.test/a", "s.test/a", "https://s.test/\ta"}) {
    ClientResult<std::string> r = fetch_subscription_content(url, std::nullopt);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind(), ClientErrorKind::InvalidSubscribeUrl) << url;
  }
}

}  // namespace
}  // namespace vorla
