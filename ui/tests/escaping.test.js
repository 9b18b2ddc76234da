// Texts from replies, the service and the subscription land in the page as text: one table of
// the places they land, each filled with markup that would run if it were ever parsed.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { homeReply, homeShown, kernelStatus, nodesReply, signedInHost } from "./support/scenario.js";

const EVIL = `<img src=x onerror="window.__pwned=1">&amp;"'</p><b>`;

test("hostile texts are shown literally in every place they land and never become markup", async (t) => {
  const evilNode = { id: `id"${EVIL}`, name: `节点${EVIL}`, tag: EVIL, region: `"><img src=x onerror="window.__pwned=2">` };
  const host = signedInHost({
    refresh_home: homeReply({ plan: EVIL, traffic: `上行 ${EVIL} · 下行 1 B · 已用 ${EVIL} / 总量 1 GiB`, expires: EVIL }),
    load_nodes: nodesReply([evilNode]),
    connect_kernel: kernelStatus("on", { message: `已连接${EVIL}`, dnsMode: EVIL }),
    probe_exits: { direct: EVIL, proxy: `出口${EVIL}` },
    test_proxy_delay: { ok: false, delayMs: 0, message: `失败${EVIL}` },
    note_connection: null,
  });
  const { page } = await openPage(t, { host });
  await homeShown(page);
  await page.click('[data-act="open-nodes"]');
  await page.click(`.node-row [data-act="node"]`);
  await page.click('[data-act="power"]');
  await waitFor(() => page.evaluate(() => document.querySelector("[data-kernel-title]")?.textContent === "已连接"), { what: "on" });
  await page.click('[data-act="advanced"]');
  await waitFor(() => host.callsOf("probe_exits").length > 0, { what: "probe" });
  await page.waitForFunction(() => document.querySelector('[data-adv="abroad"]')?.textContent.startsWith("出口"));

  // Places on home, read as text (textContent) or attribute.
  const home = [
    { place: "plan card", selector: ".plan-name", want: `Vorlanix · ${EVIL}` },
    { place: "plan usage", selector: ".plan-usage", want: `${EVIL} / 1 GB` },
    { place: "expiry", selector: ".plan-foot span", want: `到期 ${EVIL}` },
    { place: "node card name", selector: ".node-card .name", want: evilNode.name },
    { place: "node card sub-line", selector: ".node-card .sub", want: `节点选择 > ${evilNode.name}` },
    { place: "connection hint (reply message)", selector: ".conn-hint", want: `已连接${EVIL}` },
    { place: "DNS cell", selector: '[data-adv="dns"]', want: EVIL },
    { place: "direct exit", selector: '[data-adv="cn"]', want: EVIL },
    { place: "proxy exit", selector: '[data-adv="abroad"]', want: `出口${EVIL}` },
    { place: "proxy exit title", selector: '[data-adv="abroad"]', attr: "title", want: `出口${EVIL}` },
    { place: "node card flag", selector: ".node-card img", attr: "src", want: "/flags/other.svg" },
    { place: "node card delay cell id", selector: ".node-card .lat", attr: "data-delay-for", want: evilNode.id },
  ];
  const nodes = [
    { place: "node list name", selector: ".node-row .name", want: evilNode.name },
    { place: "node list id", selector: '.node-row [data-act="node"]', attr: "data-id", want: evilNode.id },
    { place: "delay title (reply message)", selector: ".node-row .delay", attr: "title", want: `失败${EVIL}` },
  ];
  const check = async (rows) => {
    for (const row of rows) {
      const got = await page.evaluate(({ selector, attr }) => {
        const el = document.querySelector(selector);
        return el ? (attr ? el.getAttribute(attr) : el.textContent) : "(missing)";
      }, row);
      assert.equal(got, row.want, row.place);
    }
  };
  await check(home);
  await page.click('[data-act="open-nodes"]');
  await page.click('[data-act="ping"]');
  await waitFor(() => page.evaluate(() => document.querySelector(".node-row .delay")?.textContent === "失败"), { what: "the delay result" });
  await check(nodes);
  // The node chosen by its hostile id is the one sent back.
  await page.click('.node-row [data-act="node"]');
  assert.equal(host.callsOf("note_connection").at(-1).args.message, `已选择节点 ${evilNode.name}。重新连接后生效。`);

  // Nodes error and the notice line (reply messages).
  host.on("load_nodes", { ok: false, relogin: false, message: `节点列表读取失败。${EVIL}`, nodes: [] });
  host.on("refresh_home", homeReply({ message: `刷新成功${EVIL}` }));
  await page.click('[data-act="refresh"]');
  await waitFor(() => page.evaluate(() => !document.querySelector(".icon-btn.is-busy")), { what: "refresh" });
  await check([
    { place: "nodes error", selector: ".note.error", want: `节点列表读取失败。${EVIL}` },
    { place: "notice line", selector: "#notice", want: `刷新成功${EVIL}` },
  ]);

  const injected = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    images: [...document.querySelectorAll("img")].filter((i) => i.getAttribute("src") === "x").length,
    bold: document.querySelectorAll("#app b").length,
  }));
  assert.deepEqual(injected, { pwned: null, images: 0, bold: 0 });
});

test("hostile texts of the account screens are shown literally too", async (t) => {
  const plan = {
    id: 1,
    name: `套餐${EVIL}`,
    traffic: EVIL,
    features: [{ text: `特性${EVIL}`, supported: false }],
    prices: [{ period: "month_price", label: `月${EVIL}`, amount: `¥30.00${EVIL}` }],
  };
  const order = { tradeNo: `T"${EVIL}`, status: 0, statusLabel: `待${EVIL}`, planName: `单${EVIL}`, planId: 1, period: "month_price", periodLabel: `期${EVIL}`, amount: `额${EVIL}`, created: `时${EVIL}` };
  const ticket = { id: 5, subject: `题${EVIL}`, status: 0, statusLabel: `态${EVIL}`, created: `建${EVIL}`, level: null, replyStatus: null };
  const notice = { id: 9, title: `告${EVIL}`, summary: `摘${EVIL}`, body: `文${EVIL}`, tags: [], createdAt: 1 };
  const host = signedInHost({
    refresh_home: homeReply({ plan: `计划${EVIL}` }),
    load_local_profile: { email: "demo@vorlanix.test", nickname: `昵${EVIL}`, avatarDataUrl: `data:image/png;base64,"><img src=x onerror="window.__pwned=3">` },
    load_plans: { ok: true, relogin: false, message: "", plans: [plan] },
    load_payment_methods: { ok: true, relogin: false, message: "", tradeNo: "", methods: [{ id: 3, name: `付${EVIL}`, recommend: false, detail: `费${EVIL}` }] },
    place_order: { ok: true, relogin: false, message: "", tradeNo: `P${EVIL}`, methods: [] },
    check_coupon: { ok: false, relogin: false, message: `券${EVIL}`, offCents: 0, payableCents: 0 },
    checkout_order: { ok: true, relogin: false, message: "", kind: "qr", data: `码${EVIL}` },
    check_order: { ok: false, relogin: false, message: `查${EVIL}` },
    load_orders: { ok: true, relogin: false, message: "", orders: [order] },
    load_tickets: { ok: true, relogin: false, message: "", tickets: [ticket] },
    load_ticket: { ok: true, relogin: false, message: "", ticket, messages: [{ id: 1, message: `言${EVIL}`, created: `刻${EVIL}`, mine: false }] },
    load_invite: { ok: true, relogin: false, message: "", link: `https://x.test/${EVIL}`, code: `码${EVIL}`, confirmedCommission: `佣${EVIL}`, gap: "", records: [{ id: 1, createdAt: 1, tradeNo: `号${EVIL}`, amount: `钱${EVIL}`, cents: 1 }], recordsGap: "", recordsTotal: null },
    load_notices: (call) => ({ ok: true, items: [notice], dismissed: [], snoozes: [], bannerId: 9, modalId: call.args.sessionHidden.includes(9) ? null : 9 }),
    load_connection_log: [{ atMs: 1, level: `"><b>`, message: `日${EVIL}` }],
    check_app_update: { ok: true, message: "", current: "v0.2.1", latest: `新${EVIL}`, newer: true, downloadUrl: "" },
  });
  const { page } = await openPage(t, { host });
  await homeShown(page);
  const check = async (rows) => {
    for (const row of rows) {
      const got = await page.evaluate(({ selector, attr }) => {
        const el = document.querySelector(selector);
        return el ? (attr ? el.getAttribute(attr) : el.textContent) : "(missing)";
      }, row);
      assert.equal(got, row.want, row.place);
    }
  };
  const go = (screen) => page.evaluate((s) => document.querySelector(`[data-act="go"][data-to="${s}"]`)?.click(), screen);
  const tab = (id) => page.evaluate((s) => document.querySelector(`.tabbar [data-tab="${s}"]`).click(), id);

  await waitFor(() => page.$(".board-dialog"), { what: "the popup" });
  await check([
    { place: "popup title", selector: ".board-dialog h2", want: notice.title },
    { place: "popup body", selector: ".board-copy", want: notice.body },
    { place: "banner title", selector: ".board-banner strong", want: notice.title },
    { place: "banner summary", selector: ".board-banner .sum", want: notice.summary },
  ]);
  await page.click('[data-act="board-later"]');

  await tab("sub");
  await waitFor(() => page.$(".shop-plan"), { what: "plans" });
  await check([
    { place: "current plan", selector: ".plan-current h2", want: `计划${EVIL}` },
    { place: "plan name", selector: ".shop-plan h2", want: plan.name },
    { place: "plan traffic", selector: ".shop-plan .usage", want: `流量 ${EVIL}` },
    { place: "feature", selector: ".shop-features li", want: plan.features[0].text },
    { place: "price", selector: ".shop-price", want: `¥30.00${EVIL}/月` },
  ]);
  await page.click('[data-act="buy"]');
  await waitFor(() => page.$(".pay-line"), { what: "methods" });
  await page.fill('input[name="couponDraft"]', "X");
  await page.click('[data-act="coupon-apply"]');
  await waitFor(() => page.$(".pay-error"), { what: "the coupon error" });
  await page.click('[data-act="checkout-pay"]');
  await waitFor(() => page.$(".pay-qr"), { what: "the QR data" });
  await waitFor(async () => (await textOf(page, "[data-pay-hint]")).startsWith("查"), { what: "the watch hint" });
  await check([
    { place: "period label", selector: ".period-picks b", want: plan.prices[0].label },
    { place: "method name", selector: ".pay-line b", want: `付${EVIL}` },
    { place: "method detail", selector: ".pay-line .sub", want: `费${EVIL}` },
    { place: "coupon error", selector: ".pay-error", want: `券${EVIL}` },
    { place: "QR data", selector: ".pay-qr", want: `码${EVIL}` },
    { place: "pay hint (check_order message)", selector: "[data-pay-hint]", want: `查${EVIL} 可以再次去支付，或取消订单。` },
  ]);

  await tab("me");
  await page.click('[data-act="back"][data-to="me"]');
  await check([
    { place: "display name", selector: ".me-name", want: `昵${EVIL}` },
    { place: "plan chip", selector: ".chip-wrap .text-chip", want: `计划${EVIL}` },
    { place: "avatar address", selector: ".avatar img", attr: "src", want: `data:image/png;base64,"><img src=x onerror="window.__pwned=3">` },
  ]);
  await go("orders");
  await waitFor(() => page.$(".order-card"), { what: "orders" });
  await check([
    { place: "order plan", selector: ".order-card .name", want: order.planName },
    { place: "order line", selector: ".order-card .desc", want: `${order.tradeNo} · ${order.periodLabel} · ${order.amount}` },
    { place: "order status", selector: ".order-status", want: order.statusLabel },
    { place: "order trade attribute", selector: ".order-open", attr: "data-trade", want: order.tradeNo },
  ]);
  await page.click('[data-act="back"]');
  await go("tickets");
  await waitFor(() => page.$(".ticket-card"), { what: "tickets" });
  await page.click('[data-act="ticket-open"]');
  await waitFor(() => page.$(".ticket-msg"), { what: "the thread" });
  await check([
    { place: "ticket subject", selector: ".ticket-card .name", want: ticket.subject },
    { place: "ticket time", selector: ".ticket-card .desc", want: ticket.created },
    { place: "ticket pill", selector: ".ticket-pill", want: ticket.statusLabel },
    { place: "ticket message", selector: ".ticket-msg p", want: `言${EVIL}` },
    { place: "message time", selector: ".ticket-msg .desc", want: `刻${EVIL}` },
  ]);
  await page.click('[data-act="ticket-back"]');
  await page.click('.subhead [data-act="back"]');
  await go("invite");
  await waitFor(() => page.$(".invite-code-lg"), { what: "invite" });
  await page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
    document.execCommand = () => false;
  });
  await page.click('[data-act="copy-invite"]');
  await waitFor(() => page.$("[data-invite-link]"), { what: "the link shown" });
  await check([
    { place: "invite code", selector: ".invite-code-lg", want: `码${EVIL}` },
    { place: "commission", selector: ".rebate b", want: `佣${EVIL}` },
    { place: "record trade", selector: ".rebate-row span:nth-child(2)", want: `号${EVIL}` },
    { place: "record amount", selector: ".rebate-row span:nth-child(3)", want: `钱${EVIL}` },
    { place: "link shown after a failed copy", selector: "[data-invite-link]", want: `https://x.test/${EVIL}` },
  ]);
  await page.click('.subhead [data-act="back"]');
  await go("notices");
  await check([{ place: "notice list", selector: ".board-list .menu-row", want: notice.title }]);
  await page.click(".board-list .menu-row");
  await check([
    { place: "notice detail title", selector: ".board-detail h2", want: notice.title },
    { place: "notice detail body", selector: ".board-detail .body", want: notice.body },
  ]);
  await page.click('[data-act="back"][data-to="notices"]');
  await page.click('[data-act="back"][data-to="me"]');
  await go("about");
  await page.click('[data-act="check-update"]');
  await waitFor(() => page.$(".modal-q"), { what: "the update dialog" });
  await check([{ place: "update version", selector: ".modal-q", want: `发现新版本 新${EVIL}` }]);
  await page.click('[data-act="update-close"]');
  await tab("dyn");
  await waitFor(() => page.$(".dyn-log"), { what: "the log" });
  await check([
    { place: "log message", selector: ".dyn-msg", want: `日${EVIL}` },
    { place: "log level class", selector: ".log-badge", attr: "class", want: "log-badge info" },
  ]);

  const injected = await page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    images: [...document.querySelectorAll("img")].filter((i) => i.getAttribute("src") === "x").length,
    bold: document.querySelectorAll("#app b").length,
  }));
  assert.deepEqual(injected, { pwned: null, images: 0, bold: 0 });
});

// The second line of defence: were a text ever to become markup, the page's policy (the one the
// program's app:// scheme sends) would still run none of it.
test("the page's policy refuses inline script, inline handlers, style attributes and other hosts", async (t) => {
  const env = await openPage(t, { host: signedInHost() });
  const { page } = env;
  await homeShown(page);
  const outcome = await page.evaluate(async () => {
    const script = document.createElement("script");
    script.textContent = "window.__pwned = 'inline script';";
    document.body.append(script);
    document.getElementById("stage").insertAdjacentHTML(
      "beforeend",
      '<img id="probe-handler" src="/brand.png" onload="window.__pwned = \'handler\'">' +
        '<p id="probe-style" style="color: rgb(255, 0, 0)">x</p>' +
        '<img id="probe-remote" src="http://127.0.0.2:9/x.png">',
    );
    const img = document.getElementById("probe-handler");
    if (!img.complete) await new Promise((resolve) => img.addEventListener("load", resolve, { once: true }));
    return {
      pwned: window.__pwned ?? null,
      styled: getComputedStyle(document.getElementById("probe-style")).color === "rgb(255, 0, 0)",
    };
  });
  assert.deepEqual(outcome, { pwned: null, styled: false });
  const want = ["img-src", "script-src-attr", "script-src-elem", "style-src-attr"];
  const seen = new Set();
  await waitFor(
    () => {
      for (const r of env.takeRefusals()) seen.add(r.directive);
      return want.every((d) => seen.has(d));
    },
    { what: "a report of each refusal" },
  ).catch(() => assert.deepEqual([...seen].sort(), want));
  // The page's own script and stylesheet still run under it.
  assert.equal(await textOf(page, "[data-kernel-title]"), "未连接");
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("app")).backgroundColor), "rgb(237, 237, 242)");
});
