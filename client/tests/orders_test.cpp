/*
 * Checks the shop's order handling, from labels and order lists through placing, coupons and
 * payment methods to checkout and status. The readers take an HTTP status and a JSON answer and
 * return either a value or a ClientError, whose user-facing message the tests compare. That
 * message keeps two cases apart: an answer that lacks the needed part, and a value that is present
 * but outside the known set. Amounts are whole cents until they are formatted for display.
 */
#include "client/orders.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vorla::shop {
namespace {

using nlohmann::json;

std::string message_of(const ClientError& e) { return client_error_message(e).message; }

TEST(OrderLabels, StatusAndPeriod) {
  struct StatusRow {
    std::int32_t status;
    const char* want;
  };
  // A code outside 0 to 4, negative ones included, is shown with its number instead of being
  // refused.
  const StatusRow statuses[] = {{0, "待支付"}, {1, "开通中"}, {2, "已取消"}, {3, "已完成"},
                                {4, "已折抵"}, {7, "未知状态 7"}, {-1, "未知状态 -1"}};
  for (const auto& row : statuses) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(order_status_label(row.status), row.want);
  }
  struct PeriodRow {
    const char* period;
    const char* want;
  };
  // Names are matched exactly, letter case included. An unknown period is passed through
  // unchanged, and just the empty one gets the placeholder text.
  const PeriodRow periods[] = {
      {"month_price", "月付"},      {"quarter_price", "季付"},   {"half_year_price", "半年"},
      {"year_price", "年付"},       {"two_year_price", "两年"},  {"three_year_price", "三年"},
      {"onetime_price", "一次性"},  {"reset_price", "重置流量"}, {"", "周期未知"},
      {"weekly", "weekly"},         {"Month_price", "Month_price"},
  };
  for (const auto& row : periods) {
    SCOPED_TRACE(row.period);
    EXPECT_EQ(period_label(row.period), row.want);
  }
}

TEST(MapOrder, FieldsAndFallbacks) {
  // The fields come in their less usual forms: the status and amount are text, the time is in
  // milliseconds, and the blank name inside "plan" makes the mapping fall back to the trimmed
  // "plan_name". The plan id still comes from the nested object, and 1999 cents become 19.99.
  const json full = {{"trade_no", "T1"}, {"status", "3"}, {"plan", {{"name", ""}, {"id", 9}}},
                     {"plan_name", " Pro "}, {"period", " month_price "}, {"total_amount", "1999"},
                     {"created_at", 1700000000000}};
  EXPECT_EQ(map_order(full)->dump(),
            R"({"tradeNo":"T1","status":3,"statusLabel":"已完成","planName":"Pro","planId":9,)"
            R"("period":"month_price","periodLabel":"月付","amount":"¥19.99","created":"2023-11-14 22:13 UTC"})");
  // A numeric trade number becomes text and the status 2.6 is rounded to 3. What is missing gets a
  // placeholder, so the result has the same keys as a full order.
  const auto bare = map_order(json{{"trade_no", 123}, {"status", 2.6}});
  EXPECT_EQ(bare->dump(),
            R"({"tradeNo":"123","status":3,"statusLabel":"已完成","planName":"套餐未知","planId":0,)"
            R"("period":"","periodLabel":"周期未知","amount":"金额未知","created":"时间未知"})");
  EXPECT_EQ(map_order(json{{"trade_no", "T"}, {"status", 7}})->at("statusLabel"), "未知状态 7");
  EXPECT_EQ(map_order(json{{"trade_no", "T"}, {"status", 0}, {"period", "weekly"}})->at("periodLabel"), "weekly");
  // The minus sign goes after the currency sign, so -150 cents read ¥-1.50.
  EXPECT_EQ(map_order(json{{"trade_no", "T"}, {"status", 0}, {"total_amount", -150}})->at("amount"), "¥-1.50");

  struct Dropped {
    const char* name;
    json order;
  };
  // An order needs a trade number that is not blank and a status that fits in 32 signed bits.
  // 3000000000 is above the limit of 2147483647, so that order is dropped, not cut down to a wrong
  // status.
  const Dropped dropped[] = {
      {"status beyond 32 bits", {{"trade_no", "T"}, {"status", 3000000000LL}}},
      {"no status", {{"trade_no", "T"}}},
      {"no trade_no", {{"status", 1}}},
      {"blank trade_no", {{"trade_no", " "}, {"status", 1}}},
      {"not an object", json::array()},
  };
  for (const auto& row : dropped) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(map_order(row.order));
  }
}

TEST(MapOrder, CreatedTexts) {
  struct Row {
    const char* name;
    json created;
    const char* want;
  };
  // Numbers above 10000000000 are taken as milliseconds, and that number itself still counts as
  // seconds, which gives a date in 2286. The largest 64-bit value is past year 9999 even after
  // division by 1000, so it has no text. A string is trimmed and shown as it is, without being
  // parsed as a date.
  const Row rows[] = {
      {"seconds", 1700000000, "2023-11-14 22:13 UTC"},
      {"milliseconds", 1700000000000LL, "2023-11-14 22:13 UTC"},
      {"threshold is seconds", 10000000000LL, "2286-11-20 17:46 UTC"},
      {"ready text", " 昨天 ", "昨天"},
      {"blank text", "  ", "时间未知"},
      {"negative", -1, "时间未知"},
      {"fraction", 1.5, "时间未知"},
      {"beyond year 9999 after ms", std::numeric_limits<std::int64_t>::max(), "时间未知"},
      {"beyond i64", std::numeric_limits<std::uint64_t>::max(), "时间未知"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(order_created_text(&row.created), row.want);
  }
  // A null pointer stands for an order without the field and gives the same text as an unusable
  // value.
  EXPECT_EQ(order_created_text(nullptr), "时间未知");
}

TEST(ReadOrders, PlainPagedAndMissing) {
  const json order = {{"trade_no", "T1"}, {"status", 0}};
  // Elements that are no usable order are skipped without failing the list: of the three here, the
  // number and the object without a trade number go, leaving one.
  EXPECT_EQ(read_orders(200, json{{"data", {order, 5, json{{"status", 1}}}}})->size(), 1u);
  EXPECT_EQ(read_orders(200, json{{"data", {{"data", {order, order}}}}})->size(), 2u);
  // When "data" is not a list the answer counts as an error, so it is not mistaken for a customer
  // without orders.
  const auto missing = read_orders(200, json{{"data", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(message_of(missing.error()), "原文：HTTP 200：响应没有订单列表");
  EXPECT_EQ(message_of(read_order_detail(200, json{{"data", nullptr}}).error()), "原文：HTTP 200：响应没有订单详情");
  EXPECT_EQ(read_order_detail(200, json{{"data", order}})->at("tradeNo"), "T1");
}

TEST(TradeNo, ChecksQueryAndAnswer) {
  // The slash is encoded too, so the trade number stays a single query value.
  EXPECT_EQ(encode_trade_no_query("a b/c"), "trade_no=a%20b%2Fc");
  EXPECT_EQ(check_trade_no(" T1 ").value(), "T1");
  EXPECT_EQ(cancel_order_body("T1").dump(), R"({"trade_no":"T1"})");
  EXPECT_EQ(checkout_body(2, "T1").dump(), R"({"method":2,"trade_no":"T1"})");
  ASSERT_FALSE(check_trade_no(" \t"));
  EXPECT_EQ(message_of(check_trade_no("").error()), "响应不在已冻结的形态内。Unknown");

  // The number may be "data" itself or sit inside it, as text or as an integer. A boolean or blank
  // text is refused, because later calls need a trade number to work with.
  EXPECT_EQ(read_trade_no(200, json{{"data", " T9 "}}).value(), "T9");
  EXPECT_EQ(read_trade_no(200, json{{"data", {{"trade_no", 123}}}}).value(), "123");
  EXPECT_EQ(read_trade_no(200, json{{"data", 123}}).value(), "123");
  for (const json& bad : {json{{"data", {{"trade_no", "  "}}}}, json{{"data", true}}, json{{"data", ""}}, json::array()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(message_of(read_trade_no(200, bad).error()), "原文：HTTP 200：响应没有 trade_no");
  }
}

TEST(PlaceOrder, PeriodCheckAndBody) {
  // Surrounding space is removed first, and what remains must be a known period in exact letter
  // case. This is stricter than period_label, which lets unknown names through.
  EXPECT_EQ(check_place_period(" month_price ").value(), "month_price");
  for (const char* bad : {"monthly", "Month_price", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(check_place_period(bad));
  }
  EXPECT_EQ(place_order_body(3, "month_price", std::string(" SAVE ")).dump(),
            R"({"coupon_code":"SAVE","period":"month_price","plan_id":3})");
  // An absent, empty or blank coupon leaves the key out altogether, so the body does not carry an
  // empty code.
  for (const auto& coupon : {std::optional<std::string>(), std::optional<std::string>(""),
                             std::optional<std::string>("  ")}) {
    EXPECT_EQ(place_order_body(3, "year_price", coupon).dump(), R"({"period":"year_price","plan_id":3})");
  }
}

TEST(PaymentMethods, FeesAndFlags) {
  struct FeeRow {
    std::int64_t fixed, percent;
    const char* want;
  };
  // The first number is in cents, the second a whole percentage. A negative fixed part is shown
  // when it stands alone but is left out beside a percentage.
  const FeeRow fees[] = {{50, 3, "手续费 3% + ¥0.50"}, {50, 0, "手续费 ¥0.50"}, {0, 3, "手续费 3%"},
                         {0, 0, ""}, {-50, 0, "手续费 ¥-0.50"}, {-50, 3, "手续费 3%"}};
  for (const auto& row : fees) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(fee_detail(row.fixed, row.percent), row.want);
  }
  // The percentage 2.5 is rounded to 3, while the text "0.6" yields no percentage at all. A
  // readable "is_recommend" decides even when it is 0, and "recommend" is consulted just when the
  // first cannot be read, as with "maybe". Entries with a bad id, a blank name or a wrong type are
  // skipped.
  const json answer = {{"data",
                        {{{"id", 1}, {"name", "Alipay"}, {"handling_fee_percent", "0.6"}, {"handling_fee_fixed", 50}},
                         {{"id", "7"}, {"name", " Card "}, {"is_recommend", 0}, {"recommend", true},
                          {"handling_fee_percent", 2.5}},
                         {{"id", 8}, {"name", "Wx"}, {"is_recommend", "maybe"}, {"recommend", 1}},
                         {{"id", "x"}, {"name", "Bad"}},
                         {{"id", 9}, {"name", "  "}},
                         "junk"}}};
  const auto methods = read_payment_methods(200, answer);
  ASSERT_TRUE(methods);
  EXPECT_EQ(methods->dump(),
            R"([{"id":1,"name":"Alipay","recommend":false,"detail":"手续费 ¥0.50"},)"
            R"({"id":7,"name":"Card","recommend":false,"detail":"手续费 3%"},)"
            R"({"id":8,"name":"Wx","recommend":true,"detail":""}])");
  // An object in place of the list is an error, unlike single bad entries inside a list.
  EXPECT_EQ(message_of(read_payment_methods(200, json{{"data", json::object()}}).error()),
            "原文：HTTP 200：响应没有支付方式");
  EXPECT_EQ(payment_methods_payload("T1", nlohmann::ordered_json::array()).dump(), R"({"tradeNo":"T1","methods":[]})");
}

TEST(Coupon, OffAndPayable) {
  struct Row {
    const char* name;
    std::int64_t list;
    json answer;
    std::int64_t off;
  };
  // The discount is kept between 0 and the list price, so the payable amount cannot go negative or
  // rise above the list. A ready "discount_amount" comes before type and value, where type 1 is an
  // amount and type 2 a percentage. Half a cent is dropped: 50% of 999 is 499.5 and gives 499. In
  // the last row, multiplying the price by 50 in 64 bits would overflow, so the percentage needs
  // another way of calculating.
  const Row rows[] = {
      {"discount", 10000, {{"data", {{"discount_amount", 1500}}}}, 1500},
      {"discount above list", 10000, {{"data", {{"discount_amount", 20000}}}}, 10000},
      {"negative discount", 10000, {{"data", {{"discount_amount", -5}}}}, 0},
      {"discount text", 10000, {{"data", {{"discount_amount", "1500"}}}}, 1500},
      {"discount wins over type", 10000, {{"data", {{"discount_amount", 1}, {"type", 1}, {"value", 300}}}}, 1},
      {"percent", 10000, {{"data", {{"type", 2}, {"value", 15}}}}, 1500},
      {"percent capped", 10000, {{"data", {{"type", 2}, {"value", 150}}}}, 10000},
      {"percent texts", 10000, {{"data", {{"type", "2"}, {"value", "15"}}}}, 1500},
      {"half cent dropped", 999, {{"data", {{"type", 2}, {"value", 50}}}}, 499},
      {"amount", 10000, {{"data", {{"type", 1}, {"value", 300}}}}, 300},
      {"negative amount", 10000, {{"data", {{"type", 1}, {"value", -300}}}}, 0},
      {"top level", 10000, {{"type", 1}, {"value", 300}}, 300},
      {"percent of a huge price is exact", std::numeric_limits<std::int64_t>::max(),
       {{"data", {{"type", 2}, {"value", 50}}}}, std::numeric_limits<std::int64_t>::max() / 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = read_coupon(200, row.answer, row.list);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->off_cents, row.off);
    // The two amounts must add up to the list price in each row, including those where the
    // discount was limited.
    EXPECT_EQ(r->payable_cents, row.list - row.off);
  }
  // An unknown type, or an answer with neither form of discount, is an error and not a discount of
  // 0.
  for (const json& bad : {json{{"data", {{"type", 3}, {"value", 10}}}}, json{{"data", json::object()}},
                          json{{"data", json::array()}}}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(message_of(read_coupon(200, bad, 100).error()), "原文：HTTP 200：优惠码没有可用的抵扣");
  }
  // A price of 0 is accepted and a negative one is not. The code and the period must not be blank,
  // but the period is not compared with the known names, so "x" passes.
  EXPECT_FALSE(check_coupon_input("C", "month_price", -1));
  EXPECT_FALSE(check_coupon_input("  ", "month_price", 1));
  EXPECT_FALSE(check_coupon_input("C", "", 1));
  EXPECT_TRUE(check_coupon_input("C", "x", 0));
  EXPECT_EQ(coupon_body(" C ", " month_price ", 4).dump(), R"({"code":"C","period":"month_price","plan_id":4})");
  EXPECT_EQ(coupon_payload({0, 700}).dump(), R"({"offCents":0,"payableCents":700})");
}

TEST(Checkout, AnswerShapes) {
  const std::string u = "https://pay.example.test/c?id=1";
  struct Row {
    const char* name;
    json answer;
    // Type 1 becomes browser, 0 becomes qr and -1 becomes poll. An unreadable "type" is passed
    // over in favour of "checkout_type".
    const char* kind;
    std::string data;
  };
  // The type and data may lie at the top, inside "data", or in JSON text held by "data". A bare
  // link in "data" counts as browser even without a type. Empty data makes the reader look through
  // the rest of the answer for a link, which is how "z" is found. Poll needs no data, so a boolean
  // there gives empty text.
  const Row rows[] = {
      {"type 1 data url", {{"type", 1}, {"data", u}}, "browser", u},
      {"checkout_type", {{"checkout_type", 1}, {"data", u}}, "browser", u},
      {"type text 0 qr trimmed", {{"type", "0"}, {"data", "  qr-content  "}}, "qr", "qr-content"},
      {"poll with bool data", {{"type", -1}, {"data", true}}, "poll", ""},
      {"poll with pay_url", {{"type", -1}, {"data", nullptr}, {"pay_url", u}}, "poll", u},
      {"inner object payUrl", {{"data", {{"type", 1}, {"payUrl", u}}}}, "browser", u},
      {"data json text", {{"data", json{{"type", 1}, {"data", u}}.dump()}}, "browser", u},
      {"data is the url", {{"data", u}}, "browser", u},
      {"nested data object", {{"data", {{"data", {{"type", 0}, {"data", 42}}}}}}, "qr", "42"},
      {"empty data found anywhere", {{"type", 0}, {"data", ""}, {"extra", {{"z", u}}}}, "qr", u},
      {"unreadable type falls to checkout_type", {{"type", "x"}, {"checkout_type", 0}, {"data", "q"}}, "qr", "q"},
      {"capital scheme passes the answer check", {{"type", 1}, {"data", "HTTPS://PAY.test"}}, "browser",
       "HTTPS://PAY.test"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = read_checkout(200, row.answer);
    ASSERT_TRUE(r) << message_of(r.error());
    EXPECT_EQ(r->kind, row.kind);
    EXPECT_EQ(r->data, row.data);
  }
  struct Bad {
    const char* name;
    json answer;
    const char* message;
  };
  const Bad bad[] = {
      {"browser without http", {{"type", 1}, {"data", {{"url", "ftp://x"}}}}, "原文：HTTP 200：支付跳转不是 http(s) 链接"},
      {"single slash", {{"type", 1}, {"data", "http:/x"}}, "原文：HTTP 200：支付跳转不是 http(s) 链接"},
      {"type 2", {{"type", 2}, {"data", u}}, "响应不在已冻结的形态内。Unknown"},
      {"no type anywhere", {{"data", {{"url", u}, {"data", {{"x", 1}}}}}}, "原文：HTTP 200：响应没有 checkout type"},
      {"empty object", json::object(), "原文：HTTP 200：响应没有 checkout type"},
  };
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.name);
    const auto r = read_checkout(200, row.answer);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), row.message);
  }
}

TEST(Checkout, OnlyLowerCaseSchemesAreOpened) {
  EXPECT_EQ(payment_link_to_open("  https://pay.test/x ").value(), "https://pay.test/x");
  EXPECT_EQ(payment_link_to_open("http://pay.test").value(), "http://pay.test");
  // Opening is stricter than reading: a link with a capital scheme passes read_checkout but is
  // refused here, before it is opened.
  for (const char* url : {"HTTPS://PAY.test", "Http://pay.test", "ftp://pay.test", "javascript:alert(1)", ""}) {
    SCOPED_TRACE(url);
    const auto r = payment_link_to_open(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "支付链接不是 http(s)，未打开。");
  }
  EXPECT_EQ(checkout_payload("browser", "u").dump(), R"({"kind":"browser","data":"u"})");
}

TEST(OrderStatus, ActionsAndRefusals) {
  struct Row {
    json answer;
    std::int32_t status;
    const char* action;
  };
  // The status may be "data" itself, as a number or text, or a field inside it. Codes 3 and 4 lead
  // to the same action.
  const Row rows[] = {{{{"data", 0}}, 0, "pending"},
                      {{{"data", "1"}}, 1, "processing"},
                      {{{"data", {{"status", 2}}}}, 2, "cancelled"},
                      {{{"data", {{"status", 3}}}}, 3, "refresh"},
                      {{{"data", {{"status", 4}}}}, 4, "refresh"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer.dump());
    const auto r = read_order_status(200, row.answer);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, row.status);
    EXPECT_EQ(r->action, row.action);
  }
  // These are readable numbers outside 0 to 4, so they get the message for unknown values. The
  // loop below covers answers with no readable status and expects the other message.
  for (const json& shape : {json{{"data", 5}}, json{{"data", -1}}, json{{"data", 3000000000LL}}}) {
    EXPECT_EQ(message_of(read_order_status(200, shape).error()), "响应不在已冻结的形态内。Unknown");
  }
  for (const json& missing : {json{{"data", nullptr}}, json{{"data", true}}, json{{"data", json::array()}},
                              json{{"data", {{"x", 1}}}}, json::object()}) {
    EXPECT_EQ(message_of(read_order_status(200, missing).error()), "原文：HTTP 200：响应没有订单 status");
  }
  // The payload does no range check: -1, refused above when it comes from an answer, is written
  // out as given.
  EXPECT_EQ(order_status_payload(-1, "").dump(), R"({"status":-1,"action":""})");
}

}  // namespace
}  // namespace vorla::shop
