// The shop and the checkout: the plan list and its cache, orders placed and replaced as the terms
// change (the old one cancelled first), coupons, payment kinds, the 3000 ms order watch and the
// paid banner, continuing and cancelling an unpaid order.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { HOLD, rejection } from "./support/fake_host.js";
import { homeReply, homeShown, plansReply, signedInHost } from "./support/scenario.js";
import { decodePng } from "./support/png.js";
import jsQR from "jsqr";

const START = new Date("2025-03-01T10:00:00+08:00");

const price = (period, label, amount, billing) => ({ period, label, amount, ...(billing ? { billing } : {}) });
const STANDARD = {
  id: 1,
  name: "标准版",
  traffic: "100 GB",
  features: [{ text: "全部节点", supported: true }, { text: "专线", supported: false }, { text: "  " }, "x"],
  prices: [price("month_price", "月付", "¥30.00"), price("quarter_price", "季付", "¥85.50"), price("year_price", "年付", "¥1,299.5")],
};
const TOPUP = { id: 2, name: "流量包", traffic: "50 GB", features: [], prices: [price("onetime_price", "一次性", "¥20.00")] };
const ODD = { id: 3, name: "奇怪套餐", traffic: "流量未知", features: "none", prices: [price("reset_price", "重置", "¥5.00")] };

const methods = [
  { id: 7, name: "余额", recommend: false, detail: "" },
  { id: 8, name: "支付宝", recommend: true, detail: "手续费 1% + ¥0.10" },
];
const methodsReply = { ok: true, relogin: false, message: "", tradeNo: "", methods };

// A host whose orders get numbers T1, T2, ... and whose cancels succeed.
function shopHost(handlers = {}) {
  let n = 0;
  return signedInHost({
    load_plans: plansReply([STANDARD, TOPUP, ODD]),
    load_payment_methods: methodsReply,
    place_order: () => ({ ok: true, relogin: false, message: "", tradeNo: `T${++n}`, methods: [] }),
    cancel_order: { ok: true, message: "订单已取消。" },
    ...handlers,
  });
}

async function openShop(t, handlers, options = {}) {
  const host = shopHost(handlers);
  const env = await openPage(t, { host, clock: START, ...options });
  await homeShown(env.page);
  await env.page.click('.tabbar [data-tab="sub"]');
  await waitFor(() => env.page.evaluate(() => !!document.querySelector(".shop-plan, .empty-card")), { what: "the plan list" });
  return env;
}

async function openCheckout(t, handlers) {
  const env = await openShop(t, handlers);
  await env.page.click('.shop-plan [data-act="buy"]');
  await env.host.take("place_order");
  await waitFor(() => env.page.evaluate(() => document.querySelector(".pay-line.on b")?.textContent === "支付宝"), { what: "methods" });
  return env;
}

const due = (page) => textOf(page, ".due");
const hint = (page) => textOf(page, "[data-pay-hint]");

test("the plan list: billing switch, shown prices, features, plans without a usable price", async (t) => {
  const { page, host, clock } = await openShop(t);
  const cards = () =>
    page.evaluate(() =>
      [...document.querySelectorAll(".shop-plan")].map((c) => ({
        name: c.querySelector("h2").textContent,
        price: c.querySelector(".shop-price").textContent,
        features: [...c.querySelectorAll(".shop-features li")].map((li) => `${li.textContent}${li.className ? `(${li.className})` : ""}`),
      })),
    );
  assert.deepEqual(await cards(), [{ name: "标准版", price: "¥30/月", features: ["全部节点", "专线(off)"] }]);
  assert.equal(await textOf(page, ".plan-current h2"), "标准版");
  assert.equal(await textOf(page, ".plan-current .usage"), "4.00 GB / 100.00 GB");
  assert.equal(await textOf(page, ".stack > .note:last-child"), "Unknown：奇怪套餐。plan/fetch 没有周期价格，也没有 onetime_price。");
  await page.click('[data-act="shop-bill"][data-bill="metered"]');
  assert.deepEqual(await cards(), [{ name: "流量包", price: "¥20/一次性", features: [] }]);

  // Within 180 s the cached catalogue answers; after it, load_plans runs again.
  await page.click('.tabbar [data-tab="home"]');
  await page.click('.tabbar [data-tab="sub"]');
  assert.equal(host.callsOf("load_plans").length, 1);
  await clock.runFor(180000);
  await page.click('.tabbar [data-tab="home"]');
  await page.click('.tabbar [data-tab="sub"]');
  await host.take("load_plans");
  await host.take("load_plans");
});

test("plan list failures: an error in place of the list, a note above cached plans, a metered-only catalogue", async (t) => {
  await t.test("no plans and a refusal", async (st) => {
    const { page } = await openShop(st, { load_plans: { ok: false, relogin: false, message: "套餐暂停销售。", plans: [] } });
    assert.equal(await textOf(page, ".empty-card"), "套餐暂停销售。");
  });
  await t.test("a rejection over the cache keeps the plans", async (st) => {
    const storage = {
      "vorla.planCatalog.v2": JSON.stringify({ apiBase: "http://127.0.0.1:9/api/v1", fetchedAt: 0, plans: [STANDARD] }),
    };
    const { page } = await openShop(st, { load_plans: rejection("网络错误。") }, { storage });
    await waitFor(async () => (await textOf(page, ".stack > .note")) === "网络错误。", { what: "the note" });
    assert.equal(await textOf(page, ".shop-plan h2"), "标准版");
  });
  await t.test("only metered prices switch the billing by itself", async (st) => {
    const { page } = await openShop(st, { load_plans: plansReply([TOPUP]) });
    assert.equal(await textOf(page, '[data-act="shop-bill"].on'), "按量计费");
    assert.equal(await textOf(page, ".shop-plan h2"), "流量包");
  });
  await t.test("relogin", async (st) => {
    const host = shopHost({ load_plans: { ok: false, relogin: true, message: "登录已失效。", plans: [] } });
    const { page } = await openPage(st, { host });
    await homeShown(page);
    await page.click('.tabbar [data-tab="sub"]');
    await waitFor(() => page.evaluate(() => !!document.getElementById("login-form")), { what: "sign-in" });
    assert.equal(await textOf(page, "#notice"), "登录已失效。");
  });
});

test("opening a checkout places an order; another period cancels it first; the same period places none", async (t) => {
  const { page, host } = await openShop(t);
  await page.click('.shop-plan [data-act="buy"]');
  const first = await host.take("place_order");
  assert.deepEqual(first.args, { planId: 1, period: "month_price", couponCode: "" });
  await waitFor(async () => (await textOf(page, ".pay-line.on b")) === "支付宝", { what: "the recommended method" });
  assert.equal(await due(page), "¥30.00");
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll(".period-picks button")].map((b) => b.textContent)),
    ["月付¥30", "季付¥85.50", "年付¥1,299.5"],
  );

  await page.click('[data-act="checkout-period"][data-period="month_price"]');
  await page.click('[data-act="checkout-period"][data-period="year_price"]');
  const cancel = await host.take("cancel_order");
  assert.deepEqual(cancel.args, { tradeNo: "T1" });
  assert.deepEqual((await host.take("place_order")).args, { planId: 1, period: "year_price", couponCode: "" });
  assert.equal(host.callsOf("place_order").length, 2);
  assert.ok(host.names().indexOf("cancel_order") < host.names().lastIndexOf("place_order"), "cancel before replace");
  // ¥1,299.5 reads as 1299 yuan and 50 cents.
  await waitFor(async () => (await due(page)) === "¥1299.50", { what: "the due amount" });

  // A cancel that fails keeps the old order and its price.
  host.on("cancel_order", { ok: false, message: "" });
  await page.click('[data-act="checkout-period"][data-period="quarter_price"]');
  await waitFor(async () => (await hint(page)) === "原订单未能取消，价格未改。", { what: "the hint" });
  assert.equal(host.callsOf("place_order").length, 2);
});

test("coupons: applied and re-placed, worth more than the price, refused, and the empty draft", async (t) => {
  const { page, host } = await openCheckout(t, {
    check_coupon: (call) =>
      call.args.code === "BIG"
        ? { ok: true, relogin: false, message: "", offCents: 99999, payableCents: 0 }
        : call.args.code === "BAD"
          ? { ok: false, relogin: false, message: "优惠码已过期。", offCents: 0, payableCents: 0 }
          : { ok: true, relogin: false, message: "", offCents: 500, payableCents: 2500 },
  });
  await page.fill('input[name="couponDraft"]', " SAVE5 ");
  await page.click('[data-act="coupon-apply"]');
  assert.deepEqual((await host.take("check_coupon")).args, { code: "SAVE5", planId: 1, period: "month_price", listCents: 3000 });
  assert.deepEqual((await host.take("cancel_order")).args, { tradeNo: "T1" });
  assert.deepEqual((await host.take("place_order")).args, { planId: 1, period: "month_price", couponCode: "SAVE5" });
  await waitFor(async () => (await due(page)) === "¥25.00", { what: "the discount" });
  assert.equal(await textOf(page, ".pay-off"), "已抵扣 ¥5.00");

  await page.fill('input[name="couponDraft"]', "BIG");
  await page.click('[data-act="coupon-apply"]');
  await host.take("check_coupon");
  await waitFor(async () => (await due(page)) === "¥0.00", { what: "a free order" });
  assert.equal(await textOf(page, ".pay-off"), "已抵扣 ¥30.00");

  // Refused: the message in red, the applied coupon dropped once the order is re-placed without it.
  await page.fill('input[name="couponDraft"]', "BAD");
  await page.click('[data-act="coupon-apply"]');
  await host.take("check_coupon");
  await waitFor(async () => (await textOf(page, ".pay-error")) === "优惠码已过期。", { what: "the refusal" });
  await waitFor(async () => (await due(page)) === "¥30.00", { what: "the list price again" });
  assert.equal(host.callsOf("place_order").at(-1).args.couponCode, "");

  const checks = host.callsOf("check_coupon").length;
  await page.fill('input[name="couponDraft"]', "   ");
  await page.click('[data-act="coupon-apply"]');
  await waitFor(async () => (await textOf(page, ".pay-error")) === "请输入优惠码。", { what: "the empty draft" });
  assert.equal(host.callsOf("check_coupon").length, checks);
});

test("paying: each kind's hint, the order watch every 3000 ms, its retry texts, the paid banner", async (t) => {
  const { page, host, clock } = await openCheckout(t, {
    checkout_order: (call) => ({ ok: true, relogin: false, message: "", kind: call.args.method === 8 ? "browser" : "qr", data: "https://pay.test/qr?x=<1>" }),
    check_order: () => HOLD,
  });
  await page.click('[data-act="checkout-pay"]');
  assert.deepEqual((await host.take("checkout_order")).args, { tradeNo: "T1", method: 8 });
  await waitFor(async () => (await hint(page)) === "已在系统浏览器打开收银台。付完后回到这里即可。", { what: "the browser hint" });
  const first = await host.take("check_order");
  assert.deepEqual(first.args, { tradeNo: "T1" });

  // One check at a time: while the first is unanswered the timer adds none.
  await clock.runFor(6000);
  assert.equal(host.callsOf("check_order").length, 1);
  first.resolve({ ok: true, relogin: false, message: "", status: 1, action: "processing" });
  await waitFor(async () => (await hint(page)) === "开通中，请稍候。页面可以继续使用。", { what: "processing" });
  const rows = [
    { reply: { ok: false, relogin: false, message: "解密失败，WhiteList 未包含。" }, want: "解密失败，WhiteList 未包含。（加密未加白） 可以再次去支付，或取消订单。" },
    { reply: { ok: false, relogin: false, message: "" }, want: "订单状态未知。 可以再次去支付，或取消订单。" },
    { reply: rejection("数据无法还原，可以再次去支付"), want: "数据无法还原，可以再次去支付（加密未加白）" },
    { reply: { ok: true, relogin: false, message: "", status: 0, action: "pending" }, want: "待支付。可以再次去支付，或取消订单。" },
  ];
  for (const row of rows) {
    host.on("check_order", () => row.reply);
    await clock.runFor(3000);
    await waitFor(async () => (await hint(page)) === row.want, { what: row.want });
  }

  // Leaving the checkout keeps the watch; its hint shows on the orders screen.
  host.on("load_orders", { ok: true, relogin: false, message: "", orders: [] });
  await page.click('.tabbar [data-tab="me"]');
  await page.click('[data-act="back"]');
  await page.click('[data-act="go"][data-to="orders"]');
  await waitFor(async () => (await hint(page)) === "待支付。可以再次去支付，或取消订单。", { what: "the hint on orders" });

  host.on("check_order", { ok: true, relogin: false, message: "", status: 3, action: "refresh" });
  host.on("refresh_home", homeReply({ plan: "高级版" }));
  await clock.runFor(3000);
  await waitFor(async () => (await textOf(page, "[data-pay-ok] p")) === "已开通 高级版", { what: "the paid banner" });
  assert.equal(await textOf(page, "[data-pay-ok] p:last-child"), "流量与套餐已刷新");
  assert.equal(await page.getAttribute(".app", "data-screen"), "sub");
  const checks = host.callsOf("check_order").length;
  await clock.runFor(9000);
  assert.equal(host.callsOf("check_order").length, checks, "the watch ended");
  // Another screen through a link removes the banner; a tab round trip keeps it.
  await page.click('.tabbar [data-tab="dyn"]');
  await page.click('.tabbar [data-tab="sub"]');
  assert.equal(await page.$("[data-pay-ok]") !== null, true);
  await page.click('[data-act="go"][data-to="orders"]');
  await page.click('.tabbar [data-tab="sub"]');
  assert.equal(await page.$("[data-pay-ok]"), null);
});

// What a phone camera reads from the drawn code: the element's pixels as shown, decoded. The
// stage is scrolled to its end first, as a user does, so the sticky checkout bar is below it.
async function scanQr(page) {
  await page.evaluate(() => {
    const stage = document.getElementById("stage");
    stage.scrollTop = stage.scrollHeight;
  });
  const { width, height, rgba } = decodePng(await page.locator(".pay-qr-code svg").screenshot());
  const found = jsQR(new Uint8ClampedArray(rgba.buffer, rgba.byteOffset, rgba.length), width, height, { inversionAttempts: "dontInvert" });
  return found ? found.data : null;
}

test("payment kinds: QR data shown as text and drawn as a code, a zero-price order watched, a failed checkout", async (t) => {
  const QR_HINT = "请用支付应用扫描下面的内容。付完后可再次去支付，或取消订单。";
  const longUrl = `https://qr.pay.test/cashier/v2/scan?trade_no=2025030110000000000001&amount=1299.50&subject=${encodeURIComponent("Vorlanix 标准版 年付")}&sign=${"a1B2c3D4".repeat(40)}`;
  const rows = [
    { name: "qr", kind: "qr", want: QR_HINT, qr: "alipay://pay?<b>1</b>" },
    { name: "qr, a long payment URL", kind: "qr", want: QR_HINT, qr: longUrl },
    { name: "qr, text beyond ASCII", kind: "qr", want: QR_HINT, qr: "wxp://f2f0付款码?x=1&y=“二”" },
    { name: "poll", kind: "poll", want: "零元订单无需打开浏览器，正在确认开通。", qr: null },
    { name: "failed", kind: "", ok: false, message: "", want: "发起支付失败。", qr: null },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const { page, host } = await openCheckout(st, {
        checkout_order: { ok: row.ok !== false, relogin: false, message: row.message ?? "", kind: row.kind, data: row.qr ?? true },
        check_order: { ok: true, relogin: false, message: "", status: 0, action: "pending" },
      });
      await page.click('[data-act="checkout-pay"]');
      await waitFor(async () => (await hint(page)) === row.want || (await hint(page)) === "待支付。可以再次去支付，或取消订单。", { what: row.want });
      assert.equal(await textOf(page, ".pay-qr"), row.qr);
      if (row.qr) {
        assert.equal(await scanQr(page), row.qr, "the drawn code holds the payment data");
        // Whole pixels per module, and wide enough for a camera.
        const box = await page.locator(".pay-qr-code svg").boundingBox();
        assert.ok(box.width >= 224 && box.width === box.height, `drawn at ${box.width} by ${box.height}`);
      } else {
        assert.equal(await page.$(".pay-qr-code"), null);
      }
      if (row.ok === false) assert.equal(host.callsOf("check_order").length, 0);
      else await host.take("check_order");
    });
  }
});

test("the QR encoder: not loaded with the page, loaded by the checkout, a code asked for early drawn once it arrives", async (t) => {
  const encoderLoaded = (page) =>
    page.evaluate(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/assets/qrcode-generator.js")));
  const data = "alipay://pay?trade=T1";
  const { page, host } = await openShop(t, {
    checkout_order: { ok: true, relogin: false, message: "", kind: "qr", data },
    check_order: { ok: true, relogin: false, message: "", status: 0, action: "pending" },
  });
  assert.equal(await encoderLoaded(page), false, "start-up and the plan list load no encoder");
  // The encoder's answer is held until the payment data is on the screen.
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route("**/assets/qrcode-generator.js", async (route) => {
    await held;
    await route.continue();
  });
  await page.click('.shop-plan [data-act="buy"]');
  await host.take("place_order");
  await waitFor(() => page.evaluate(() => document.querySelector(".pay-line.on b")?.textContent === "支付宝"), { what: "methods" });
  await page.click('[data-act="checkout-pay"]');
  await waitFor(async () => (await textOf(page, ".pay-qr")) === data, { what: "the QR data" });
  assert.equal(await page.$(".pay-qr-code"), null, "no code before the encoder");
  release();
  await waitFor(() => page.$(".pay-qr-code svg"), { what: "the code drawn" });
  assert.equal(await scanQr(page), data);
  await host.take("check_order");
});

test("an unpaid order: continued from the list as it is, cancelled from the checkout", async (t) => {
  const order = { tradeNo: "T77", status: 0, statusLabel: "待支付", planName: "标准版", planId: 1, period: "quarter_price", periodLabel: "季付", amount: "¥85.50", created: "2025-03-01 10:00" };
  const { page, host } = await openShop(t, {
    load_orders: { ok: true, relogin: false, message: "", orders: [order] },
    checkout_order: { ok: true, relogin: false, message: "", kind: "browser", data: "" },
    check_order: () => HOLD,
  });
  await page.click('[data-act="go"][data-to="orders"]');
  await page.click('[data-act="order-pay"][data-trade="T77"]');
  await host.take("load_payment_methods");
  await waitFor(async () => (await due(page)) === "¥85.50", { what: "the resumed price" });
  assert.equal(await textOf(page, ".period-picks .on b"), "季付");
  await page.click('[data-act="checkout-pay"]');
  assert.deepEqual((await host.take("checkout_order")).args, { tradeNo: "T77", method: 8 });
  assert.equal(host.callsOf("place_order").length, 0, "paid as it is");
  await page.click('[data-act="checkout-cancel"]');
  assert.deepEqual((await host.take("cancel_order")).args, { tradeNo: "T77" });
  await waitFor(async () => (await page.getAttribute(".app", "data-screen")) === "orders", { what: "the orders screen" });
  assert.equal(await textOf(page, "#notice"), "订单已取消。");
  await host.take("load_orders");
  await host.take("load_orders");
});

test("a placed order with relogin, and without a trade number", async (t) => {
  await t.test("no trade number", async (st) => {
    const { page, host } = await openShop(st, { place_order: { ok: false, relogin: false, message: "", tradeNo: "", methods: [] } });
    await page.click('.shop-plan [data-act="buy"]');
    await host.take("place_order");
    await waitFor(async () => (await hint(page)) === "下单失败。", { what: "the hint" });
    await page.click('[data-act="checkout-pay"]');
    await waitFor(async () => (await hint(page)) === "下单失败。", { what: "still the hint" });
  });
  await t.test("relogin", async (st) => {
    const { page, host } = await openShop(st, { place_order: { ok: false, relogin: true, message: "请重新登录。", tradeNo: "", methods: [] } });
    await page.click('.shop-plan [data-act="buy"]');
    await host.take("place_order");
    await waitFor(() => page.evaluate(() => !!document.getElementById("login-form")), { what: "sign-in" });
  });
});
