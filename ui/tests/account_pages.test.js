// Orders (filters, detail), tickets (list, conversation, reply, close, new ticket) and the
// invitation page (code, copy with its fallback, commission records by local day).
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { HOLD, rejection } from "./support/fake_host.js";
import { homeShown, signedInHost } from "./support/scenario.js";

const START = new Date("2025-03-01T10:00:00+08:00");
const reply = (extra) => ({ ok: true, relogin: false, message: "", ...extra });

async function openOn(t, screen, handlers, options = {}) {
  const host = signedInHost(handlers);
  const env = await openPage(t, { host, clock: START, ...options });
  await homeShown(env.page);
  await env.page.click('.tabbar [data-tab="me"]');
  await env.page.click('[data-act="back"][data-to="me"]');
  await env.page.click(`[data-act="go"][data-to="${screen}"]`);
  return env;
}

const order = (tradeNo, status, statusLabel) => ({
  tradeNo, status, statusLabel, planName: `套餐 ${tradeNo}`, planId: 1, period: "month_price", periodLabel: "月付", amount: "¥30.00", created: "2025-03-01 10:00",
});
const ORDERS = [order("A0", 0, "待支付"), order("A2", 2, "已取消"), order("A3", 3, "已完成"), order("A4", 4, "已折抵"), order("A9", 9, "未知状态 9")];

test("orders: the filters, the actions of unpaid orders only, the detail and its failures", async (t) => {
  const { page, host } = await openOn(t, "orders", {
    load_orders: reply({ orders: ORDERS }),
    load_order_detail: (call) => (call.args.tradeNo === "A3" ? reply({ order: ORDERS[2] }) : reply({ ok: false, message: "" })),
  });
  await waitFor(() => page.evaluate(() => document.querySelectorAll(".order-card").length === 5), { what: "the list" });
  const shown = () => page.evaluate(() => [...document.querySelectorAll(".order-card .name")].map((e) => e.textContent));
  const rows = [
    { filter: "paid", want: ["套餐 A3", "套餐 A4"] },
    { filter: "cancelled", want: ["套餐 A2"] },
    { filter: "all", want: ["套餐 A0", "套餐 A2", "套餐 A3", "套餐 A4", "套餐 A9"] },
  ];
  for (const row of rows) {
    await page.click(`[data-act="order-filter"][data-filter="${row.filter}"]`);
    assert.deepEqual(await shown(), row.want, row.filter);
  }
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("[data-act=order-pay]")].map((b) => b.dataset.trade)), ["A0"]);
  assert.equal(await textOf(page, ".order-card .desc"), "A0 · 月付 · ¥30.00");

  await page.click('[data-act="order-open"][data-trade="A3"]');
  await waitFor(async () => (await textOf(page, ".order-card h2")) === "套餐 A3", { what: "the detail" });
  assert.equal(await textOf(page, ".order-card .foot"), "2025-03-01 10:00");
  await page.click('[data-act="order-back"]');
  await page.click('[data-act="order-open"][data-trade="A2"]');
  await waitFor(async () => (await textOf(page, "#notice")) === "订单详情读取失败。", { what: "the failure" });
  assert.equal(await page.$$eval(".order-card", (c) => c.length), 5);

  await page.click('[data-act="order-filter"][data-filter="cancelled"]');
  host.on("load_orders", reply({ orders: [] }));
  await page.click('[data-act="refresh"]');
  await waitFor(async () => (await textOf(page, ".stack > .empty")) === "暂无已取消订单", { what: "the empty text" });
});

const TICKET = { id: 5, subject: "无法连接", status: 0, statusLabel: "处理中", created: "2025-03-01 02:00 UTC", level: 1, replyStatus: 0 };

test("tickets: a conversation with its reply and closing; the status decides the controls", async (t) => {
  let messages = [{ id: 1, message: "连不上\n第二行", created: "a", mine: true }];
  const { page, host } = await openOn(t, "tickets", {
    load_tickets: reply({ tickets: [TICKET, { ...TICKET, id: 6, status: 2, statusLabel: "怪", level: null, replyStatus: null }] }),
    load_ticket: (call) =>
      call.args.id === 5 ? reply({ ticket: TICKET, messages }) : reply({ ticket: { ...TICKET, id: 6, status: 2, statusLabel: "怪", level: null, replyStatus: null }, messages: [] }),
    reply_ticket: () => {
      messages = [...messages, { id: 2, message: "补充", created: "b", mine: true }, { id: 3, message: "已处理", created: "c", mine: false }];
      return { ok: true, message: "" };
    },
    close_ticket: { ok: false, message: "" },
  });
  await page.click('[data-act="ticket-open"][data-id="5"]');
  await waitFor(() => page.evaluate(() => document.querySelectorAll(".ticket-msg").length === 1), { what: "the thread" });
  assert.equal(await page.$eval(".ticket-msg p", (p) => getComputedStyle(p).whiteSpace), "pre-wrap");
  assert.deepEqual(await page.$$eval(".hint", (h) => h.map((e) => e.textContent)), ["level=1。等级中文名未冻结。", "reply_status=0。该字段含义未冻结。"]);
  assert.equal(await textOf(page, ".ticket-pill"), "处理中");
  assert.equal(await page.getAttribute(".ticket-pill", "class"), "ticket-pill open");

  await page.fill('textarea[name="ticketReply"]', "  ");
  await page.click('[data-act="ticket-reply"]');
  assert.equal(await textOf(page, "#notice"), "请填写回复。");
  await page.fill('textarea[name="ticketReply"]', " 补充 ");
  await page.click('[data-act="ticket-reply"]');
  assert.deepEqual((await host.take("reply_ticket")).args, { id: 5, message: "补充" });
  await waitFor(() => page.evaluate(() => document.querySelectorAll(".ticket-msg").length === 3), { what: "the reloaded thread" });
  assert.deepEqual(await page.$$eval(".ticket-msg .k", (k) => k.map((e) => e.textContent)), ["我", "我", "客服"]);
  assert.equal(await textOf(page, "#notice"), "已回复。");
  assert.equal(await page.inputValue('textarea[name="ticketReply"]'), "");

  await page.click('[data-act="ticket-close"]');
  await waitFor(async () => (await textOf(page, "#notice")) === "关闭失败。", { what: "the close failure" });
  assert.ok(await page.$(".ticket-thread"), "the detail stays");

  await page.click('[data-act="ticket-back"]');
  await page.click('[data-act="ticket-open"][data-id="6"]');
  await waitFor(async () => (await textOf(page, ".stack > .hint")) === "状态未知，未提供回复和关单。", { what: "unknown status" });
  assert.equal(await page.$('textarea[name="ticketReply"]'), null);
  assert.equal(await textOf(page, ".ticket-thread .empty"), "暂无回复");
  assert.equal(await page.$$eval(".stack > .hint", (h) => h.length), 1, "no level or reply-status hints");
});

test("a new ticket: blank subject and body call nothing, a refusal keeps the texts, success reloads the list", async (t) => {
  const saved = [{ ok: false, message: "" }, { ok: true, message: "" }];
  const { page, host } = await openOn(t, "tickets", {
    load_tickets: reply({ tickets: [] }),
    save_ticket: () => saved.shift(),
  });
  await waitFor(async () => (await textOf(page, ".stack > .empty")) === "暂无工单", { what: "the empty list" });
  await page.click('[data-act="ticket-new"]');
  await page.fill('input[name="ticketSubject"]', "   ");
  await page.click('[data-act="ticket-save"]');
  assert.equal(await textOf(page, "#notice"), "请填写主题。");
  await page.fill('input[name="ticketSubject"]', " 发票 ");
  await page.click('[data-act="ticket-save"]');
  assert.equal(await textOf(page, "#notice"), "请填写内容。");
  assert.equal(host.callsOf("save_ticket").length, 0);
  await page.click('[data-act="ticket-level"][data-level="2"]');
  await page.fill('textarea[name="ticketBody"]', "请开发票\n抬头：某公司");
  await page.click('[data-act="ticket-save"]');
  assert.deepEqual((await host.take("save_ticket")).args, { subject: "发票", level: 2, message: "请开发票\n抬头：某公司" });
  await waitFor(async () => (await textOf(page, "#notice")) === "提交失败。", { what: "the refusal" });
  assert.equal(await page.inputValue('input[name="ticketSubject"]'), " 发票 ");
  await page.click('[data-act="ticket-save"]');
  await host.take("save_ticket");
  await waitFor(async () => (await textOf(page, "#notice")) === "工单已提交。", { what: "success" });
  await host.take("load_tickets");
  await host.take("load_tickets");
  assert.equal(await page.$('input[name="ticketSubject"]'), null);
});

const DAY = Date.parse("2025-03-01T00:30:00+08:00") / 1000; // today in Shanghai, yesterday in UTC

test("invite: today's records by local day, the sum, the records not loaded, and the gaps", async (t) => {
  const records = [
    { id: 1, createdAt: DAY, tradeNo: "T1", amount: "¥1,000.00", cents: 100000 },
    { id: 2, createdAt: DAY + 60, tradeNo: "", amount: "¥2.34", cents: 234 },
    { id: 3, createdAt: DAY - 3600, tradeNo: "T3", amount: "", cents: null },
    { id: 4, createdAt: 0, tradeNo: "T4", amount: "¥4.00", cents: 400 },
  ];
  const rows = [
    { name: "all known", reply: reply({ link: "https://x.test/r?c=1", code: "AB12", confirmedCommission: "¥9.00", gap: "", records, recordsGap: "", recordsTotal: 120 }), today: "¥1,002.34", more: "还有 116 条未加载" },
    { name: "a null cent today", reply: reply({ link: "", code: "", confirmedCommission: "", gap: "没有站点地址。", records: [{ ...records[0], cents: null }], recordsGap: "", recordsTotal: null }), today: "Unknown", more: null },
    { name: "records gap", reply: reply({ link: "", code: "AB12", confirmedCommission: "¥1.00", gap: "", records: [], recordsGap: "返佣记录读取失败。超时", recordsTotal: 120 }), today: "Unknown", more: null },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const { page } = await openOn(st, "invite", { load_invite: row.reply });
      await waitFor(() => page.evaluate(() => !!document.querySelector(".rebate")) && textOf(page, ".qr-ph").then((v) => v === null), { what: "the view" });
      assert.equal(await page.$eval(".rebate div:nth-child(2) span:last-child", (e) => e.textContent), row.today);
      const more = await page.evaluate(() => {
        const last = document.querySelector(".invite > :last-child");
        return last.matches("p.empty") && last.textContent.startsWith("还有") ? last.textContent : null;
      });
      assert.equal(more, row.more);
      if (row.name === "all known") {
        assert.deepEqual(
          await page.$$eval(".rebate-list", (lists) => lists.map((l) => [...l.querySelectorAll(".rebate-row")].map((r) => r.textContent))),
          [["2025-03-01 00:30T1¥1,000.00", "2025-03-01 00:31Unknown¥2.34"], ["2025-02-28 23:30T3Unknown", "UnknownT4¥4.00"]],
        );
        assert.equal(await textOf(page, ".rebate b.live"), "¥9.00");
        assert.equal(await textOf(page, ".invite-code-lg"), "AB12");
      }
      if (row.name === "a null cent today") {
        assert.equal(await textOf(page, ".invite-code-lg"), "Unknown");
        assert.equal(await textOf(page, ".qr-card .invite-link"), "没有站点地址。");
        assert.equal(await page.getAttribute('[data-act="copy-invite"]', "disabled"), "");
      }
      if (row.name === "records gap") {
        assert.deepEqual(await page.$$eval(".invite > p.empty", (p) => p.map((e) => e.textContent)), ["返佣记录读取失败。超时", "返佣记录读取失败。超时"]);
      }
    });
  }
});

test("copying the link: the clipboard, the copy-command fallback, and a failure that shows the link", async (t) => {
  const link = "https://x.test/#/register?code=AB12";
  const rows = [
    { name: "clipboard", setup: () => {}, want: "邀请链接已复制。", shown: false },
    {
      name: "no clipboard, copy command",
      setup: () => {
        Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true });
        document.execCommand = (cmd) => {
          window.__copied = [cmd, document.activeElement && document.activeElement.value];
          return true;
        };
      },
      want: "邀请链接已复制。",
      shown: false,
    },
    {
      name: "both fail",
      setup: () => {
        Object.defineProperty(navigator, "clipboard", { value: { writeText: () => Promise.reject(new Error("denied")) }, configurable: true });
        document.execCommand = () => false;
      },
      want: "复制失败，请手动选择链接。",
      shown: true,
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const { page, context } = await openOn(st, "invite", {
        load_invite: reply({ link, code: "AB12", confirmedCommission: "", gap: "", records: [], recordsGap: "", recordsTotal: 0 }),
      });
      await context.grantPermissions(["clipboard-read", "clipboard-write"]);
      await page.waitForSelector('[data-act="copy-invite"]:not([disabled])');
      await page.evaluate(row.setup);
      await page.click('[data-act="copy-invite"]');
      await waitFor(async () => (await textOf(page, "#notice")) === row.want, { what: row.want });
      assert.equal(await textOf(page, "[data-invite-link]"), row.shown ? link : null);
      if (row.name === "clipboard") assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
      if (row.name === "no clipboard, copy command") {
        assert.deepEqual(await page.evaluate(() => window.__copied), ["copy", link]);
        assert.equal(await page.$("textarea"), null, "the helper area is removed");
      }
    });
  }
});

test("list replies with relogin sign out; a failed invite load empties the view", async (t) => {
  await t.test("tickets relogin", async (st) => {
    const { page } = await openOn(st, "tickets", { load_tickets: { ok: false, relogin: true, message: "会话过期。", tickets: [] } });
    await waitFor(() => page.evaluate(() => !!document.getElementById("login-form")), { what: "sign-in" });
    assert.equal(await textOf(page, "#notice"), "会话过期。");
  });
  await t.test("invite rejection", async (st) => {
    const { page } = await openOn(st, "invite", { load_invite: rejection("任务失败。") });
    await waitFor(async () => (await textOf(page, ".qr-card .invite-link")) === "任务失败。", { what: "the error" });
    assert.deepEqual(await page.$$eval(".invite > p.empty", (p) => p.map((e) => e.textContent)), ["Unknown", "Unknown"]);
  });
  await t.test("a ticket detail that cannot be read", async (st) => {
    const { page, host } = await openOn(st, "tickets", { load_tickets: reply({ tickets: [TICKET] }), load_ticket: () => HOLD });
    await page.click('[data-act="ticket-open"][data-id="5"]');
    (await host.take("load_ticket")).reject("读不到");
    await waitFor(async () => (await textOf(page, "#notice")) === "读不到", { what: "the notice" });
    assert.ok(await page.$('[data-act="ticket-open"]'));
  });
});
