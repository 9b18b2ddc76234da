/*
 * Checks how loosely shaped panel answers become the values of the invite page: money texts,
 * flags, register links, codes, commission records and the final JSON payload. The functions under
 * test take parsed JSON or plain text, so no service is needed and most tests are tables of input
 * and wanted result. Reading is lenient, with a missing or odd field giving an empty or fallback
 * value, while gap texts say why a link or the records are absent. Records are gathered page by
 * page in InviteRecords, which decides after each page whether another one is needed.
 */
#include "client/invite.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vorla::invite {
namespace {

using nlohmann::json;

TEST(FormatCents, GroupedYuan) {
  struct Row {
    std::int64_t cents;
    const char* want;
  };
  // The sign stands before the currency mark and the cents are padded to two digits, so -5 gives
  // -¥0.05. The smallest int64 has no positive counterpart in its type, so a plain negation would
  // overflow on the last row.
  const Row rows[] = {{123456789, "¥1,234,567.89"},
                      {-5, "-¥0.05"},
                      {0, "¥0.00"},
                      {99999, "¥999.99"},
                      {100000, "¥1,000.00"},
                      {-250, "-¥2.50"},
                      {std::numeric_limits<std::int64_t>::min(), "-¥92,233,720,368,547,758.08"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(format_cents(row.cents), row.want);
  }
}

TEST(InviteFlag, Table) {
  struct Row {
    const char* name;
    json value;
    bool want;
  };
  // Integers count as true unless zero, but floats are false even at 1.0, and so is 2^63, one
  // above the int64 range. Texts are trimmed and compared without regard to case: blank, 0 and
  // false are false, other text is true. Objects and arrays are true even when empty.
  const Row rows[] = {
      {"null", nullptr, false},     {"false", false, false},     {"true", true, true},
      {"zero", 0, false},           {"one", 1, true},            {"float one", 1.0, false},
      {"float zero", 0.0, false},   {"beyond", 9223372036854775808ULL, false},
      {"text 0", " 0 ", false},     {"text FALSE", "FALSE", false}, {"empty text", "", false},
      {"text ok", "ok", true},      {"object", json::object(), true}, {"array", json::array(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(invite_flag(row.value), row.want);
  }
  // An answer without a data key counts as saved; an explicit false does not, even with status
  // 200.
  EXPECT_TRUE(check_invite_saved(200, json::object()));
  const auto failed = check_invite_saved(200, json{{"data", false}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(client_error_message(failed.error()).message, "原文：HTTP 200：邀请码创建失败。");
}

TEST(InviteLink, SiteAndCode) {
  struct Row {
    const char* name;
    const char* site;
    const char* code;
    std::optional<std::string> want;
  };
  // A code that is itself an address wins over the site, even over an unusable one. A site with
  // its own query or fragment is refused because the link appends /#/register?code= to it. The
  // code is percent-encoded by its UTF-8 bytes, so one CJK character becomes three groups.
  const Row rows[] = {
      {"code with space, trailing slashes", " https://site.test// ", "AB 12",
       "https://site.test/#/register?code=AB%2012"},
      {"code is an address", "x", " https://r.test/x ", "https://r.test/x"},
      {"query in site", "https://site.test/?a=1", "C", std::nullopt},
      {"fragment in site", "https://site.test/#/", "C", std::nullopt},
      {"seven bytes", "http://", "C", std::nullopt},
      {"white space inside", "https://si te.test", "C", std::nullopt},
      {"capital scheme", "HTTPS://site.test", "C", std::nullopt},
      {"empty code", "https://site.test", "  ", std::nullopt},
      {"cjk code encoded", "http://s.test", "码", "http://s.test/#/register?code=%E7%A0%81"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(invite_link(row.site, row.code), row.want);
  }
  // The bare scheme passes here although invite_link refuses it as a site, so the length rule
  // belongs to the link. U+3000 counts as white space inside an address.
  EXPECT_EQ(as_http_url(" http:// "), "http://");
  EXPECT_EQ(as_http_url("https://a.test/\xE3\x80\x80x"), std::nullopt);
}

TEST(ReadInviteCodes, Shapes) {
  struct Row {
    const char* name;
    json answer;
    std::string link, code, commission;
  };
  // In these brace lists nlohmann/json makes an object of a list whose elements are all pairs
  // starting with a text, and an array otherwise. The commission is the second element of stat in
  // cents, as an integer or integer text: {0, 250} gives ¥2.50, while 2.5 gives nothing.
  const Row rows[] = {
      {"codes list", {{"data", {{"codes", {{{"code", " AB "}}}}, {"stat", {0, 250}}}}}, "", "AB", "¥2.50"},
      {"invite_url only", {{"data", {{"codes", {{{"invite_url", "https://i.test/r"}}}}}}}, "https://i.test/r", "", ""},
      {"code is an address", {{"data", {{"codes", {{{"code", "https://i.test/c"}}}}}}}, "https://i.test/c", "", ""},
      {"codes object", {{"data", {{"codes", {{"code", "X"}, {"url", "ftp://no"}}}}}}, "", "X", ""},
      {"flat code", {{"data", {{"code", "Y"}, {"stat", {0, "250"}}}}}, "", "Y", "¥2.50"},
      {"array data", {{"data", {{{"code", 5}}, {{"code", "Z"}, {"link", "http://l.test"}}}}}, "http://l.test", "Z", ""},
      {"no data key", {{"code", "W"}}, "", "W", ""},
      {"stat too short", {{"data", {{"code", "V"}, {"stat", {1}}}}}, "", "V", ""},
      {"stat float", {{"data", {{"code", "V"}, {"stat", {0, 2.5}}}}}, "", "V", ""},
      {"nothing", {{"data", 5}}, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const InviteCodes codes = read_invite_codes(row.answer);
    EXPECT_EQ(codes.link, row.link);
    EXPECT_EQ(codes.code, row.code);
    EXPECT_EQ(codes.commission, row.commission);
  }
}

TEST(SiteAndGaps, Table) {
  EXPECT_EQ(read_site_url(json{{"data", {{"app_url", " https://s.test "}}}}), "https://s.test");
  // A blank app_url inside data still hides the top-level one; the top level is asked when data
  // lacks the key.
  EXPECT_EQ(read_site_url(json{{"data", {{"app_url", "  "}}}, {"app_url", "https://top.test"}}), std::nullopt);
  EXPECT_EQ(read_site_url(json{{"data", {{"x", 1}}}, {"app_url", "https://top.test"}}), "https://top.test");
  EXPECT_EQ(read_site_url(json{{"data", 5}}), std::nullopt);

  const LinkOrGap none = site_link(std::nullopt, "C");
  EXPECT_EQ(none.gap, kNoSiteGap);
  const LinkOrGap bad = site_link(std::string("https://s.test/?x"), "C");
  EXPECT_EQ(bad.link, "");
  EXPECT_EQ(bad.gap, kBadSiteGap);
  EXPECT_EQ(site_link(std::string("https://s.test"), "C").link, "https://s.test/#/register?code=C");
  EXPECT_EQ(final_gap("", "", ""), kNoCodeGap);
  EXPECT_EQ(final_gap("", "C", ""), "");
  // A gap found earlier is kept and not replaced by the missing-code text.
  EXPECT_EQ(final_gap("", "", std::string(kNoSiteGap)), kNoSiteGap);
}

TEST(InviteRecords, RecordsAndPaging) {
  // The first record's time is in milliseconds and comes back in seconds: 1700000000123 becomes
  // 1700000000. A record without an id takes its index in the page, so even the text at the end
  // yields a record, with id 4.
  const json list = json::array({{{"id", 9}, {"created_at", 1700000000123LL}, {"trade_no", " T "}, {"get_amount", 250}},
                                 {{"get_amount", -250}}, {{"get_amount", "x"}}, {{"get_amount", 0}}, "junk"});
  const auto page = read_records_page(200, json{{"data", list}, {"total", "120"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->total, 120);
  ASSERT_EQ(page->records.size(), 5u);
  EXPECT_EQ(page->records[0].dump(), R"({"id":9,"createdAt":1700000000,"tradeNo":"T","amount":"+¥2.50","cents":250})");
  EXPECT_EQ(page->records[1].dump(), R"({"id":1,"createdAt":0,"tradeNo":"Unknown","amount":"-¥2.50","cents":-250})");
  EXPECT_EQ(page->records[2]["amount"], "Unknown");
  EXPECT_EQ(page->records[2]["cents"], nullptr);
  EXPECT_EQ(page->records[3]["amount"], "¥0.00");
  EXPECT_EQ(page->records[4]["id"], 4);

  EXPECT_EQ(read_records_page(200, json{{"data", {{"data", list}, {"total", 3}}}})->total, 3);
  EXPECT_EQ(client_error_message(read_records_page(200, json{{"data", "x"}}).error()).message,
            "原文：HTTP 200：响应没有返佣记录");

  auto fifty = [] {
    RecordsPage p;
    for (int i = 0; i < 50; ++i) p.records.push_back(invite_record(json{{"id", i}}, 0));
    return p;
  };
  // The first page sets the total to 120. Pages hold 50 records, so 50 and 100 fall short and the
  // third page, reaching 150, ends the loop; kMaxRecordPages bounds it in any case.
  InviteRecords records;
  RecordsPage first = fifty();
  first.total = 120;
  int pages = 1;
  bool more = records.add_page(first);
  while (more && pages < kMaxRecordPages) {
    RecordsPage next = fifty();
    next.total = 1;  // later totals are ignored
    more = records.add_page(next);
    ++pages;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(records.total(), 120);
  EXPECT_EQ(records.records().size(), 150u);
  InviteRecords empty;
  EXPECT_FALSE(empty.add_page(RecordsPage{}));
  EXPECT_EQ(records_query(2), "current=2&page_size=50");
  // A transport error adds its detail to the text, an unexpected shape has none to add.
  EXPECT_EQ(records_gap_text(ClientError::transport("timeout")), "返佣记录读取失败。timeout");
  EXPECT_EQ(records_gap_text(ClientError(ClientErrorKind::UnexpectedShape)), "返佣记录读取失败。");
}

TEST(InvitePayload, KeyOrderAndFailureForm) {
  EXPECT_EQ(invite_payload({}).dump(),
            R"({"link":"","code":"","confirmedCommission":"","gap":"","records":[],"recordsGap":"","recordsTotal":null})");
}

}  // namespace
}  // namespace vorla::invite
