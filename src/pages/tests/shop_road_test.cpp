// The shop's commands through the real program: vorlane-invoke (dispatcher, AppState, setup hook,
// task runtime) against a real dev service process, one call at a time so the service can change
// between calls. The pure readers have their own tables in client/tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop/shell/local_files.hpp"
#include "road_fixture.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::InvokeProcess;
using testing::TempDir;

// The commands give this text in two cases: when an argument fails their own check before a
// request, and when the service's answer has a form or value they do not know. The message alone
// does not tell the two apart, so LocalChecksSendNothing also looks at the recorded requests.
constexpr const char* kUnknownShape = "响应不在已冻结的形态内。Unknown";

// Starts each test from the base fixture's signed-in program and dev service, with an empty
// request record. Tests run commands with call, change the service with control, set_shapes or
// arm_fault, and read what was sent through user_requests.
class ShopRoad : public testing::RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, not from this one.
    // Without this check the next line could use a dev service that never started.
    if (HasFatalFailure()) return;
    // Drops what start-up and sign-in sent, so that the record begins with the test's own calls.
    dev_->clear_requests();
  }

  // Chooses the form of the service's answers by kind: "checkout", "status", "order_list" or
  // "plan_list". The tables below use an empty text for the ordinary form.
  void set_shapes(const json& shapes) { control("/__dev/shop/shapes", shapes); }

  // The shop's and the tickets' requests since the last clear (a background subscription fetch
  // of the signed-in program may come in between; it is not counted).
  json user_requests() const {
    // Starts as an array, not null, because tests compare an empty result with json::array(), and
    // a null value would not be equal to it.
    json out = json::array();
    for (const auto& r : dev_->requests()) {
      const std::string path = r.value("path", "");
      for (const char* area : {"/user/plan/", "/user/order/", "/user/coupon/", "/user/ticket/"}) {
        // The four prefixes exclude one another, so a request is added at most once. The recorded
        // order is kept, which is why tests can take back() as the latest shop or ticket request.
        if (path.starts_with(area)) out.push_back(r);
      }
    }
    return out;
  }

  // A new unpaid order of plan 1, monthly.
  std::string place(std::int64_t plan_id = 1, const std::string& period = "month_price") {
    // place_order sends two requests, the save and then the payment methods, so after this helper
    // back() is the methods request. An order the service refuses is reported here and the helper
    // returns an empty trade number.
    json r = call("place_order", {{"planId", plan_id}, {"period", period}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("tradeNo", "");
  }
};

// Follows one order through both payment kinds and then two orders that need no payment page. The
// steps build on each other: the QR checkout leaves the first order unpaid, so the same order can
// go to the cashier page afterwards.
TEST_F(ShopRoad, PlansCouponOrderMethodsAndEachCheckoutKindUntilRefresh) {
  json plans = call("load_plans");
  ASSERT_EQ(plans["ok"], true) << plans.dump();
  ASSERT_EQ(plans["plans"].size(), 3u);  // the hidden, unsold and priceless plans are left out
  EXPECT_EQ(plans["plans"][0]["id"], 1);
  EXPECT_EQ(plans["plans"][0]["prices"][0], json({{"period", "month_price"},
                                                  {"label", "月付"},
                                                  {"amount", "¥19.90"},
                                                  {"billing", "period"}}));
  EXPECT_EQ(plans["plans"][1]["prices"][0]["amount"], "¥39.90");  // "prices" in yuan
  EXPECT_EQ(plans["plans"][2]["prices"][0]["amount"], "¥0.00");

  json coupon =
      call("check_coupon",
           {{"code", " SAVE15 "}, {"planId", 1}, {"period", "month_price"}, {"listCents", 1990}});
  // Of the list price of 1990 cents, 15 percent is 298.5; the half cent is dropped, so 298 comes
  // off and 1990 - 298 = 1692 is left to pay.
  EXPECT_EQ(coupon, json({{"ok", true},
                          {"relogin", false},
                          {"message", ""},
                          {"offCents", 298},
                          {"payableCents", 1692}}));
  // The body is compared as text: nlohmann::json writes object keys in alphabetical order, so the
  // text is stable. The code arrives without its spaces, and listCents is not sent.
  EXPECT_EQ(user_requests().back()["body"],
            R"({"code":"SAVE15","period":"month_price","plan_id":1})");
  EXPECT_EQ(call("check_coupon", {{"code", "FLAT1500"},
                                  {"planId", 1},
                                  {"period", "month_price"},
                                  {"listCents", 1990}})["offCents"],
            1500);

  // Spaces around the period and the coupon code are removed before the period is checked, so this
  // call passes, while "Month_price" in LocalChecksSendNothing is refused.
  json placed =
      call("place_order", {{"planId", 1}, {"period", " month_price "}, {"couponCode", " SAVE15 "}});
  ASSERT_EQ(placed["ok"], true) << placed.dump();
  const std::string trade_no = placed["tradeNo"];
  EXPECT_FALSE(trade_no.empty());
  ASSERT_EQ(placed["methods"].size(), 4u);
  EXPECT_EQ(
      placed["methods"][0],
      json({{"id", 1}, {"name", "支付宝扫码"}, {"recommend", true}, {"detail", "手续费 3%"}}));
  EXPECT_EQ(placed["methods"][2]["detail"], "手续费 3% + ¥0.50");
  json sent = user_requests();
  // The size is unsigned, so with fewer than two requests the index sent.size() - 2 below would
  // wrap around to a huge number. The assertion stops the test first.
  ASSERT_GE(sent.size(), 2u);
  // The save is the last but one request, because place_order asks for the payment methods once
  // the order exists.
  EXPECT_EQ(sent[sent.size() - 2]["body"],
            R"({"coupon_code":"SAVE15","period":"month_price","plan_id":1})");
  EXPECT_EQ(sent.back()["path"], "/user/order/getPaymentMethod");

  // The reply has the same form as that of place_order, but no order belongs to it, so the trade
  // number is empty.
  json methods = call("load_payment_methods");
  EXPECT_EQ(methods["tradeNo"], "");
  EXPECT_EQ(methods["methods"], placed["methods"]);

  json orders = call("load_orders");
  ASSERT_EQ(orders["orders"].size(), 1u);
  EXPECT_EQ(orders["orders"][0]["tradeNo"], trade_no);
  // The order's price agrees with the 1692 cents that check_coupon gave for the same plan, period
  // and code.
  EXPECT_EQ(orders["orders"][0]["amount"], "¥16.92");
  EXPECT_EQ(orders["orders"][0]["statusLabel"], "待支付");
  EXPECT_EQ(orders["orders"][0]["periodLabel"], "月付");
  EXPECT_EQ(orders["orders"][0]["planName"], "基础版");

  // QR: the content only; nothing is opened.
  json qr = call("checkout_order", {{"tradeNo", trade_no}, {"method", 1}});
  ASSERT_EQ(qr["kind"], "qr") << qr.dump();
  // Kept for the browser checkout below, which must return exactly the same link for this order.
  const std::string cashier = qr["data"];
  EXPECT_TRUE(cashier.starts_with(dev_->origin() + "/__dev/cashier?trade_no=")) << cashier;
  // This looks for an "opened" line of any link, so it has to come before the browser checkout,
  // which writes one.
  EXPECT_EQ(invoke_stderr().find("opened"), std::string::npos);
  EXPECT_EQ(call("check_order", {{"tradeNo", trade_no}})["action"], "pending");

  // Cashier page: opened through the opener, paid on the page, then polled to "refresh".
  json browser = call("checkout_order", {{"tradeNo", " " + trade_no + " "}, {"method", 2}});
  EXPECT_EQ(browser, json({{"ok", true},
                           {"relogin", false},
                           {"message", ""},
                           {"kind", "browser"},
                           {"data", cashier}}));
  EXPECT_NE(invoke_stderr().find("opened " + cashier), std::string::npos) << invoke_stderr();
  // From here the test plays the browser itself: it loads the cashier page and posts the payment
  // straight to the service. The program learns of the payment through its next check_order.
  auto page = control_->Get("/__dev/cashier?trade_no=" + trade_no);
  ASSERT_TRUE(page && page->status == 200);
  EXPECT_NE(page->body.find(trade_no), std::string::npos);
  auto paid = control_->Post("/__dev/cashier/pay", "trade_no=" + trade_no,
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(paid && paid->status == 200);
  // The payment is already complete at the service, so the first check gives status 3 and
  // "refresh", with no "processing" in between.
  EXPECT_EQ(call("check_order", {{"tradeNo", trade_no}}), json({{"ok", true},
                                                                {"relogin", false},
                                                                {"message", ""},
                                                                {"status", 3},
                                                                {"action", "refresh"}}));
  EXPECT_EQ(call("load_order_detail", {{"tradeNo", trade_no}})["order"]["statusLabel"], "已完成");

  // Nothing to pay: "poll", the order opens, one "processing" and then "refresh".
  const std::string free_trade = place(5, "onetime_price");
  json poll = call("checkout_order", {{"tradeNo", free_trade}, {"method", 2}});
  EXPECT_EQ(poll["kind"], "poll");
  EXPECT_EQ(poll["data"], "");
  // The result depends on how many checks came before: the first after the checkout says
  // "processing", the second "refresh". Another check_order added between these lines would shift
  // both expectations.
  EXPECT_EQ(call("check_order", {{"tradeNo", free_trade}})["action"], "processing");
  EXPECT_EQ(call("check_order", {{"tradeNo", free_trade}})["action"], "refresh");

  // A balance payment polls as well.
  const std::string balance_trade = place(2, "year_price");
  EXPECT_EQ(call("checkout_order", {{"tradeNo", balance_trade}, {"method", 4}})["kind"], "poll");
  // The same two steps by number: 1 on the first check, then 3, the status the paid cashier order
  // ended with.
  EXPECT_EQ(call("check_order", {{"tradeNo", balance_trade}})["status"], 1);
  EXPECT_EQ(call("check_order", {{"tradeNo", balance_trade}})["status"], 3);
}

// Refusals that come from the service, not from the program's own checks. Their text reaches the
// user behind the HTTP status, and none of them may leave an order behind.
TEST_F(ShopRoad, CouponsAndOrdersTheServiceRefuses) {
  struct Row {
    const char* name;
    const char* code;
    std::int64_t plan_id;
    const char* message;
  };
  const Row rows[] = {
      {"wrong plan", "PRO50", 1, "原文：HTTP 400：该订阅无法使用此优惠码"},
      {"expired", "EXPIRED", 1, "原文：HTTP 400：优惠券已过期"},
      {"unknown", "NOPE", 1, "原文：HTTP 400：优惠券无效"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json r = call("check_coupon", {{"code", row.code},
                                   {"planId", row.plan_id},
                                   {"period", "month_price"},
                                   {"listCents", 1990}});
    // A refused coupon still gives a usable price: nothing comes off and the payable amount falls
    // back to the list price of 1990 that the caller passed in.
    EXPECT_EQ(r, json({{"ok", false},
                       {"relogin", false},
                       {"message", row.message},
                       {"offCents", 0},
                       {"payableCents", 1990}}));
  }
  // The right plan takes it: half of 39.90.
  EXPECT_EQ(call("check_coupon", {{"code", "PRO50"},
                                  {"planId", 2},
                                  {"period", "month_price"},
                                  {"listCents", 3990}})["offCents"],
            1995);
  // An order with a refused coupon is not created.
  json placed =
      call("place_order", {{"planId", 1}, {"period", "month_price"}, {"couponCode", "EXPIRED"}});
  EXPECT_EQ(placed, json({{"ok", false},
                          {"relogin", false},
                          {"message", "原文：HTTP 400：优惠券已过期"},
                          {"tradeNo", ""},
                          {"methods", json::array()}}));
  // Plans the catalogue leaves out cannot be bought either.
  EXPECT_EQ(call("place_order", {{"planId", 3}, {"period", "month_price"}})["message"],
            "原文：HTTP 400：该订阅不存在");
  EXPECT_EQ(call("place_order", {{"planId", 4}, {"period", "month_price"}})["message"],
            "原文：HTTP 400：该订阅已售罄，请更换其它订阅");
  // "two_year_price" passes the program's own period check, so the request goes out and the
  // service refuses it for this plan. A period such as "monthly" would be stopped earlier with
  // kUnknownShape.
  EXPECT_EQ(call("place_order", {{"planId", 1}, {"period", "two_year_price"}})["message"],
            "原文：HTTP 400：该订阅周期无法进行购买，请选择其它周期");
  // Stands last so that it covers all the refused purchases above: an order created by one of them
  // would show up here.
  EXPECT_EQ(call("load_orders")["orders"], json::array());
}

TEST_F(ShopRoad, CancelAnUnpaidOrder) {
  const std::string trade_no = place();
  EXPECT_EQ(call("cancel_order", {{"tradeNo", " " + trade_no}}),
            json({{"ok", true}, {"message", "订单已取消。"}}));
  // Read directly after the cancellation, since the check_order that follows becomes the latest
  // request. The trade number was passed with a leading space and is sent without it.
  EXPECT_EQ(user_requests().back()["body"], json({{"trade_no", trade_no}}).dump());
  EXPECT_EQ(call("check_order", {{"tradeNo", trade_no}})["action"], "cancelled");
  EXPECT_EQ(call("load_order_detail", {{"tradeNo", trade_no}})["order"]["statusLabel"], "已取消");
  // The order is no longer unpaid, so a second cancellation is refused by the service. Replies of
  // action commands carry no "relogin" key, unlike the checkout reply below.
  EXPECT_EQ(call("cancel_order", {{"tradeNo", trade_no}}),
            json({{"ok", false}, {"message", "原文：HTTP 400：只可以取消待支付订单"}}));
  // Method 2 would normally open the cashier page. For a cancelled order the kind and data stay
  // empty, so there is no link to follow.
  json pay = call("checkout_order", {{"tradeNo", trade_no}, {"method", 2}});
  EXPECT_EQ(pay, json({{"ok", false},
                       {"relogin", false},
                       {"message", "原文：HTTP 400：订单不存在或已支付"},
                       {"kind", ""},
                       {"data", ""}}));
}

TEST_F(ShopRoad, A401InTheMiddleClearsTheSessionFiles) {
  // The sign-in's prefetch has written the cache: a write of it after the 401 would look like a
  // cache the 401 left behind.
  ASSERT_TRUE(testsupport::eventually([&] { return fs::exists(data_ / "subscribe-cache.yaml"); },
                                      std::chrono::seconds(10)));
  const std::string trade_no = place();
  // Shows that the sign-in still works at this point, so the 401 below can come from nothing but
  // the deletion that follows.
  ASSERT_EQ(call("load_orders")["ok"], true);

  ASSERT_TRUE(control_->Delete("/__dev/shop/session"));  // the service forgets the sign-in
  json refused = call("check_order", {{"tradeNo", trade_no}});
  // The status is -1 because 0 is a real status, that of an unpaid order. The order itself exists,
  // so the refusal is about the sign-in alone.
  EXPECT_EQ(refused, json({{"ok", false},
                           {"relogin", true},
                           {"message", "原文：HTTP 401：未登录或登陆已过期。请重新登录。"},
                           {"status", -1},
                           {"action", ""}}));
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_FALSE(fs::exists(data_ / "subscribe-cache.yaml"));

  // The program now knows it is signed out. Clearing here lets the last line prove that both
  // following commands were answered without a request to the service.
  dev_->clear_requests();
  EXPECT_EQ(
      call("load_plans"),
      json(
          {{"ok", false}, {"relogin", true}, {"message", "尚未登录。"}, {"plans", json::array()}}));
  EXPECT_EQ(call("close_ticket", {{"id", 1}}), json({{"ok", false}, {"message", "尚未登录。"}}));
  EXPECT_EQ(user_requests(), json::array());
}

// An action reply has no "relogin" key, so a caller sees the sign-out in the message alone. The
// session file is removed all the same, and the next query reports that no one is signed in.
TEST_F(ShopRoad, AnActionRefusedWith401HasNoFlagButSignsOut) {
  ASSERT_TRUE(control_->Delete("/__dev/shop/session"));
  EXPECT_EQ(call("cancel_order", {{"tradeNo", "1"}}),
            json({{"ok", false}, {"message", "原文：HTTP 401：未登录或登陆已过期。请重新登录。"}}));
  EXPECT_FALSE(fs::exists(data_ / "session.json"));
  EXPECT_EQ(call("load_orders")["message"], "尚未登录。");
}

TEST_F(ShopRoad, CheckoutAnswerShapes) {
  struct Row {
    const char* name;
    const char* shape;
    bool ok;
    const char* kind;
    const char* message;
  };
  // The first six forms hold the same link and must all open it. The ftp link is refused while the
  // answer is read, so kind and data stay empty; the link with a capital scheme is read and
  // returned as "browser", but not opened, and ok is false.
  const Row rows[] = {
      {"type and data", "", true, "browser", ""},
      {"checkout_type", "checkout_type", true, "browser", ""},
      {"object with payUrl", "nested", true, "browser", ""},
      {"JSON text", "json_text", true, "browser", ""},
      {"bare URL", "bare_url", true, "browser", ""},
      {"inner data object", "inner_data", true, "browser", ""},
      {"unknown type", "unknown_type", false, "", kUnknownShape},
      {"no type anywhere", "no_type", false, "", "原文：HTTP 200：响应没有 checkout type"},
      {"ftp link", "ftp_link", false, "", "原文：HTTP 200：支付跳转不是 http(s) 链接"},
      {"capital scheme is not opened", "upper_scheme", false, "browser",
       "支付链接不是 http(s)，未打开。"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own order: the trade number is part of the link, so an "opened" line left
    // by an earlier row cannot match this row's search.
    const std::string trade_no = place();
    set_shapes({{"checkout", row.shape}});
    json r = call("checkout_order", {{"tradeNo", trade_no}, {"method", 2}});
    EXPECT_EQ(r["ok"], row.ok) << r.dump();
    EXPECT_EQ(r["relogin"], false);
    EXPECT_EQ(r["message"], row.message);
    EXPECT_EQ(r["kind"], row.kind);
    const std::string data = r["data"];
    // The std::string makes this a comparison of text; comparing the two const char* values would
    // compare addresses.
    if (std::string(row.kind) == "browser") {
      EXPECT_NE(data.find("/__dev/cashier?trade_no=" + trade_no), std::string::npos) << data;
      const bool opened = invoke_stderr().find("opened " + data) != std::string::npos;
      // An "opened" line must be there exactly when the row succeeds. This is what catches a link
      // with a capital scheme being handed to the opener in spite of the error reply.
      EXPECT_EQ(opened, row.ok) << invoke_stderr();
    } else {
      EXPECT_EQ(data, "");
    }
    set_shapes({{"checkout", ""}});
  }
  EXPECT_TRUE(fs::exists(data_ / "session.json"));  // none of these signs out
}

TEST_F(ShopRoad, ListAndStatusShapes) {
  const std::string trade_no = place();
  // The paged form of the order list must give the same orders as the plain list.
  set_shapes({{"order_list", "paged"}});
  json paged = call("load_orders");
  ASSERT_EQ(paged["orders"].size(), 1u);
  EXPECT_EQ(paged["orders"][0]["tradeNo"], trade_no);

  struct Row {
    const char* name;
    const char* shape;
    json expected;
  };
  // One unpaid order is read throughout; only the form of the status changes. Number, text and
  // object all mean 0, "pending". A missing status and a number outside the known range both give
  // -1 and no action, but with different messages.
  const Row rows[] = {
      {"number",
       "",
       {{"ok", true}, {"relogin", false}, {"message", ""}, {"status", 0}, {"action", "pending"}}},
      {"text",
       "text",
       {{"ok", true}, {"relogin", false}, {"message", ""}, {"status", 0}, {"action", "pending"}}},
      {"object",
       "object",
       {{"ok", true}, {"relogin", false}, {"message", ""}, {"status", 0}, {"action", "pending"}}},
      {"null",
       "null",
       {{"ok", false},
        {"relogin", false},
        {"message", "原文：HTTP 200：响应没有订单 status"},
        {"status", -1},
        {"action", ""}}},
      {"out of range",
       "out_of_range",
       {{"ok", false},
        {"relogin", false},
        {"message", kUnknownShape},
        {"status", -1},
        {"action", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    set_shapes({{"status", row.shape}});
    EXPECT_EQ(call("check_order", {{"tradeNo", trade_no}}), row.expected);
  }
  // An object in place of the plan list must be reported as a failure, not shown as an empty shop.
  set_shapes({{"plan_list", "object"}});
  EXPECT_EQ(call("load_plans"), json({{"ok", false},
                                      {"relogin", false},
                                      {"message", "原文：HTTP 200：响应没有套餐列表"},
                                      {"plans", json::array()}}));
}

// Answers of the wrong kind, injected by the service's faults: each command still answers, with
// its failure form.
TEST_F(ShopRoad, BadAnswersBecomeMessages) {
  struct Row {
    const char* name;
    const char* path;
    json fault;
    const char* command;
    json args;
    // Only the beginning is compared, because what follows, such as the detail of a parse or
    // network error, is not fixed by this test.
    const char* message_start;
    json failure_payload;  // the keys after "message"
  };
  const json reply200 = {{"mode", "reply"}, {"status", 200}};
  // A 200 with status "fail" counts as a failure, and a 403 does not sign out as a 401 does. The
  // status 3000000000 is above the 32-bit maximum of 2147483647; cut to 32 bits it would turn into
  // -1294967296, so it has to be refused. The last row announces 100 bytes and sends 10.
  const Row rows[] = {
      {"not JSON",
       "/user/order/fetch",
       {{"mode", "reply"},
        {"status", 200},
        {"body", "<html>oops</html>"},
        {"content_type", "text/html"}},
       "load_orders",
       json::object(),
       "原文：HTTP 200：",
       {{"orders", json::array()}}},
      {"status text fail",
       "/user/plan/fetch",
       {{"mode", "reply"}, {"status", 200}, {"body", R"({"status":"fail","message":"维护中"})"}},
       "load_plans",
       json::object(),
       "原文：HTTP 200：维护中",
       {{"plans", json::array()}}},
      {"whitelist hint",
       "/user/order/getPaymentMethod",
       {{"mode", "reply"}, {"status", 403}, {"body", R"({"message":"IP not in Whitelist"})"}},
       "load_payment_methods",
       json::object(),
       "原文：Unknown：HTTP 403：IP not in Whitelist",
       {{"tradeNo", ""}, {"methods", json::array()}}},
      {"no trade_no",
       "/user/order/save",
       {{"mode", "reply"}, {"status", 200}, {"body", R"({"data":true})"}},
       "place_order",
       {{"planId", 1}, {"period", "month_price"}},
       "原文：HTTP 200：响应没有 trade_no",
       {{"tradeNo", ""}, {"methods", json::array()}}},
      {"status out of 32 bits",
       "/user/order/check",
       {{"mode", "reply"}, {"status", 200}, {"body", R"({"data":{"status":3000000000}})"}},
       "check_order",
       {{"tradeNo", "1"}},
       kUnknownShape,
       {{"status", -1}, {"action", ""}}},
      {"detail without order",
       "/user/order/detail",
       {{"mode", "reply"}, {"status", 200}, {"body", R"({"data":{"status":0}})"}},
       "load_order_detail",
       {{"tradeNo", "1"}},
       "原文：HTTP 200：响应没有订单详情",
       {{"order", nullptr}}},
      {"empty coupon",
       "/user/coupon/check",
       {{"mode", "reply"}, {"status", 200}, {"body", R"({"data":[]})"}},
       "check_coupon",
       {{"code", "X"}, {"planId", 1}, {"period", "month_price"}, {"listCents", 500}},
       "原文：HTTP 200：优惠码没有可用的抵扣",
       {{"offCents", 0}, {"payableCents", 500}}},
      {"connection dropped",
       "/user/order/fetch",
       {{"mode", "close"}, {"announced", 100}, {"sent", 10}},
       "load_orders",
       json::object(),
       "网络错误。原文：",
       {{"orders", json::array()}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json fault = row.fault;
    fault["path"] = row.path;
    ASSERT_TRUE(dev_->arm_fault(fault));
    json r = call(row.command, row.args);
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["relogin"], false);
    const std::string message = r.value("message", "");
    EXPECT_TRUE(message.starts_with(row.message_start)) << message;
    json payload = r;
    // With the three common keys gone, the rest is compared as a whole, so a missing key or an
    // extra one in the failure form fails the row.
    for (const char* head : {"ok", "relogin", "message"}) payload.erase(head);
    EXPECT_EQ(payload, row.failure_payload);
    // A fault that the command did not use up must not strike the next row, which may call the
    // same path.
    dev_->clear_faults();
  }
  EXPECT_TRUE(fs::exists(data_ / "session.json"));
}

// place_order is two requests, and here the second one fails. The reply is a failure, yet it
// carries the trade number, because the order already exists at the service and can still be paid
// or cancelled.
TEST_F(ShopRoad, PaymentMethodsFailingAfterTheOrderKeepItsTradeNumber) {
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/order/getPaymentMethod"},
                               {"mode", "reply"},
                               {"status", 500},
                               {"body", R"({"message":"支付网关故障"})"}}));
  json r = call("place_order", {{"planId", 1}, {"period", "month_price"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "原文：HTTP 500：支付网关故障");
  const std::string trade_no = r["tradeNo"];
  EXPECT_FALSE(trade_no.empty());
  EXPECT_EQ(r["methods"], json::array());
  EXPECT_EQ(call("load_orders")["orders"][0]["tradeNo"], trade_no);  // not cancelled
}

// Argument checks the commands make themselves: refused before any request.
TEST_F(ShopRoad, LocalChecksSendNothing) {
  struct Row {
    const char* name;
    const char* command;
    json args;
  };
  // Each row spoils the argument its name gives. Spaces, tabs, line breaks and the ideographic
  // space U+3000 count as blank, and the two ticket levels lie on either side of the accepted
  // ones.
  const Row rows[] = {
      {"period is a prices key", "place_order", {{"planId", 1}, {"period", "monthly"}}},
      {"period in capitals", "place_order", {{"planId", 1}, {"period", "Month_price"}}},
      {"negative list price",
       "check_coupon",
       {{"code", "A"}, {"planId", 1}, {"period", "month_price"}, {"listCents", -1}}},
      {"blank code",
       "check_coupon",
       {{"code", " \u3000"}, {"planId", 1}, {"period", "month_price"}, {"listCents", 0}}},
      {"empty period",
       "check_coupon",
       {{"code", "A"}, {"planId", 1}, {"period", ""}, {"listCents", 0}}},
      {"blank trade number (checkout)", "checkout_order", {{"tradeNo", "  "}, {"method", 1}}},
      {"blank trade number (status)", "check_order", {{"tradeNo", "\t"}}},
      {"blank trade number (detail)", "load_order_detail", {{"tradeNo", ""}}},
      {"blank trade number (cancel)", "cancel_order", {{"tradeNo", " "}}},
      {"ticket level 3", "save_ticket", {{"subject", "s"}, {"level", 3}, {"message", "m"}}},
      {"ticket level -1", "save_ticket", {{"subject", "s"}, {"level", -1}, {"message", "m"}}},
      {"blank subject", "save_ticket", {{"subject", "  "}, {"level", 0}, {"message", "m"}}},
      {"empty message", "save_ticket", {{"subject", "s"}, {"level", 0}, {"message", ""}}},
      {"blank reply", "reply_ticket", {{"id", 1}, {"message", " \n "}}},
  };
  dev_->clear_requests();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json r = call(row.command, row.args);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["message"], kUnknownShape);
    // The table mixes both reply forms: cancel_order and the ticket actions have no "relogin" key,
    // so it is checked where it exists.
    if (r.contains("relogin")) {
      EXPECT_EQ(r["relogin"], false);
    }
    // Of these commands check_coupon alone returns this key. It hands back the list price
    // unchanged even when that price is the refused argument, -1.
    if (r.contains("payableCents")) {
      EXPECT_EQ(r["payableCents"], row.args["listCents"]);
    }
  }
  EXPECT_EQ(user_requests(), json::array());
  EXPECT_TRUE(fs::exists(data_ / "session.json"));
  // A mistyped argument is the dispatcher's rejection; the body does not run.
  json rejected = invoke_->call("check_order", {{"tradeNo", 5}});
  // The raw reply is read here: a rejection by the dispatcher has its text under "error", which
  // must name the argument that got a number instead of a text.
  EXPECT_EQ(rejected["ok"], false);
  EXPECT_NE(rejected.value("error", "").find("tradeNo"), std::string::npos);
}

TEST_F(ShopRoad, TicketActions) {
  EXPECT_EQ(call("save_ticket",
                 {{"subject", " 无法连接 "}, {"level", 1}, {"message", " 节点超时\u3000"}}),
            json({{"ok", true}, {"message", "工单已提交。"}}));
  // Both texts are trimmed before sending, including the ideographic space after the message.
  EXPECT_EQ(user_requests().back()["body"],
            R"({"level":1,"message":"节点超时","subject":"无法连接"})");
  // The reply to save_ticket gives no id, so this relies on the service numbering its first ticket
  // 1.
  EXPECT_EQ(call("reply_ticket", {{"id", 1}, {"message", "补充"}}),
            json({{"ok", true}, {"message", "已回复。"}}));
  EXPECT_EQ(call("close_ticket", {{"id", 1}}), json({{"ok", true}, {"message", "工单已关闭。"}}));
  // Any id is sent; the service answers for it.
  EXPECT_EQ(call("reply_ticket", {{"id", -5}, {"message", "x"}}),
            json({{"ok", false}, {"message", "原文：HTTP 400：工单不存在"}}));
  EXPECT_EQ(user_requests().back()["body"], R"({"id":-5,"message":"x"})");
  // The fault answers in place of the service: status 200, but "error" in the body. The body
  // decides, so the command fails with the service's text.
  ASSERT_TRUE(dev_->arm_fault({{"path", "/user/ticket/close"},
                               {"mode", "reply"},
                               {"status", 200},
                               {"body", R"({"status":"error","message":"工单已关闭"})"}}));
  EXPECT_EQ(call("close_ticket", {{"id", 1}}),
            json({{"ok", false}, {"message", "原文：HTTP 200：工单已关闭"}}));
}

// Runs without the fixture, since no service may answer: the session file is written by hand and
// the program is started on it.
TEST(ShopRoadWithoutService, UnreachableServiceIsATransportErrorAndKeepsTheSession) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  Session s;
  s.api_base = "http://127.0.0.1:9";  // nothing listens on the discard port
  // Some sign-in has to be present; otherwise the command would stop at "尚未登录。" and never try the
  // connection.
  s.auth_data = "Bearer abc";
  ASSERT_TRUE(save_session_file(data, s));
  // (A refused base is tested in process: the setup hook already discards such a session file.)
  auto tools = vorla::testsupport::StandinTools::make(dir / "tools");
  ASSERT_TRUE(tools) << tools.error();
  // Started after the session file is saved, because the program reads it at start. Being declared
  // last, it is also destroyed first, before the tools and the folder it works in.
  InvokeProcess invoke(data, dir.path() / "err", tools->path());
  json r = invoke.value("load_orders");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["relogin"], false);
  EXPECT_TRUE(r.value("message", "").starts_with("网络错误。原文：")) << r.dump();
  // A failed connection says nothing about whether the sign-in is still valid, so the session must
  // survive it.
  EXPECT_TRUE(fs::exists(data / "session.json"));
}

}  // namespace
}  // namespace vorla::desktop
