// The notice board: banner, popup (put off, replayed once, acknowledged), the list and a notice's
// text, the dots, dismissing, the bell, and the guard that drops a load overtaken by a dismiss.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { HOLD, rejection } from "./support/fake_host.js";
import { homeShown, noticesReply, signedInHost } from "./support/scenario.js";

// 10:00 in Shanghai is 02:00 UTC: "today" must be the local day either way.
const START = new Date("2025-03-01T00:30:00+08:00");
const TODAY = "2025-03-01";

const notice = (id, title, createdAt, extra = {}) => ({ id, title, summary: `${title}摘要`, body: `${title}\n第二行`, tags: [], createdAt, ...extra });
const ITEMS = [notice(3, "维护", 300), notice(2, "  ", 300), notice(1, "上新", 100)];

// A host that keeps its own notice state, as the desktop program does.
function boardHost({ items = ITEMS, modalId = null, snoozes = [] } = {}, handlers = {}) {
  const state = { dismissed: [], snoozes: [...snoozes] };
  const host = signedInHost({
    load_notices: (call) => {
      const hidden = new Set(call.args.sessionHidden);
      const offered =
        modalId !== null && !state.dismissed.includes(modalId) && !hidden.has(modalId) &&
        !state.snoozes.some((s) => s.id === modalId && s.day === call.args.today && s.count >= 2);
      return noticesReply({ items, dismissed: [...state.dismissed], snoozes: [...state.snoozes], modalId: offered ? modalId : null });
    },
    dismiss_notice: (call) => {
      state.dismissed.push(call.args.id);
      return null;
    },
    snooze_notice: (call) => {
      const s = state.snoozes.find((x) => x.id === call.args.id && x.day === call.args.day);
      if (s) s.count += 1;
      else state.snoozes.push({ id: call.args.id, day: call.args.day, count: 1 });
      return null;
    },
    note_notice_replay: (call) => {
      const s = state.snoozes.find((x) => x.id === call.args.id && x.day === call.args.day);
      if (s) s.count = 2;
      return null;
    },
    ...handlers,
  });
  return { host, state };
}

// The home tab pressed through the page's own dispatcher (a popup covers the real tab bar).
const homeTab = (page) => page.evaluate(() => document.querySelector('.tabbar [data-tab="home"]').click());

async function openBoard(t, board, handlers, options = {}) {
  const { host, state } = boardHost(board, handlers);
  const env = await openPage(t, { host, clock: START, ...options });
  await homeShown(env.page);
  await host.take("load_notices");
  return { ...env, state };
}

test("the banner shows the first undismissed notice; dismissing it shows the next after the reload", async (t) => {
  const { page, host } = await openBoard(t);
  assert.deepEqual((await host.callsOf("load_notices")[0]).args, { today: TODAY, sessionHidden: [] });
  await waitFor(async () => (await textOf(page, ".board-banner strong")) === "维护", { what: "the banner" });
  assert.equal(await textOf(page, ".board-banner .sum"), "维护摘要");
  await page.click('[data-act="board-dismiss"]');
  assert.deepEqual((await host.take("dismiss_notice")).args, { id: 3 });
  await host.take("load_notices");
  await waitFor(async () => (await textOf(page, ".board-banner strong")) === "公告", { what: "the next banner (blank title)" });
});

test("the list, a notice opened from home and from the list, and where 知道了 returns", async (t) => {
  const { page, host } = await openBoard(t);
  await page.click(".board-open");
  assert.equal(await page.getAttribute(".app", "data-screen"), "notices");
  assert.equal(await textOf(page, ".board-detail h2"), "维护");
  assert.equal(await textOf(page, ".board-detail .body"), "维护\n第二行");
  assert.equal(await page.$eval(".board-detail .body", (e) => getComputedStyle(e).whiteSpace), "pre-wrap");
  await page.click('.board-detail [data-act="board-ack"]');
  await waitFor(async () => (await page.getAttribute(".app", "data-screen")) === "home", { what: "home" });
  await host.take("dismiss_notice");

  await page.click('.tabbar [data-tab="me"]');
  await page.click('[data-act="back"][data-to="me"]');
  await waitFor(async () => (await page.$$eval(".menu .unread", (d) => d.length)) === 1, { what: "the menu's dot" });
  await page.click('[data-act="go"][data-to="notices"]');
  const rows = () => page.$$eval(".board-list .menu-row", (r) => r.map((e) => `${e.querySelector(".unread") ? "•" : ""}${e.textContent}`));
  await waitFor(async () => (await rows()).length === 3, { what: "the list" });
  assert.deepEqual(await rows(), ["维护", "•公告", "•上新"]);
  await page.click('.board-list [data-id="1"]');
  await page.click('.board-detail [data-act="board-ack"]');
  await waitFor(async () => (await rows()).join() === "维护,•公告,上新", { what: "back on the list, read" });
  assert.equal(await page.getAttribute(".app", "data-screen"), "notices");
});

test("the popup: put off, not offered again this page life, replayed once in a later one", async (t) => {
  const board = { modalId: 3 };
  const { page, host, state } = await openBoard(t, board);
  await waitFor(async () => (await textOf(page, ".board-dialog h2")) === "维护", { what: "the popup" });
  await page.click('[data-act="board-later"]');
  assert.equal(await page.$(".board-dialog"), null, "gone at once");
  assert.deepEqual((await host.take("snooze_notice")).args, { id: 3, day: TODAY });
  const reload = await host.take("load_notices");
  assert.deepEqual(reload.args.sessionHidden, [3]);
  assert.equal(await page.$(".board-dialog"), null);

  // A later page life on the same day: shown once more, its replay noted, then gone for the day.
  await page.reload();
  await homeShown(page);
  await waitFor(async () => (await textOf(page, ".board-dialog h2")) === "维护", { what: "the replay" });
  assert.deepEqual((await host.take("note_notice_replay")).args, { id: 3, day: TODAY });
  assert.deepEqual(state.snoozes, [{ id: 3, day: TODAY, count: 2 }]);
  // Reloads while it shows keep it (the desktop program no longer offers it).
  await homeTab(page);
  await host.take("load_notices");
  await waitFor(async () => host.callsOf("load_notices").length >= 4, { what: "the reload" });
  assert.ok(await page.$(".board-dialog"));
  await page.click('.board-dialog [data-act="board-ack"]');
  await host.take("dismiss_notice");
  await page.reload();
  await homeShown(page);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await page.$(".board-dialog"), null);
  assert.equal(host.callsOf("note_notice_replay").length, 1);
});

test("the bell: signed out it asks to sign in; the newest notice wins, the larger id on a tie", async (t) => {
  await t.test("signed in", async (st) => {
    const { page, host } = await openBoard(st);
    await page.click('[data-act="bell"]');
    await host.take("load_notices");
    await waitFor(async () => (await textOf(page, ".board-detail h2")) === "维护", { what: "notice 3 (tie with 2)" });
  });
  await t.test("no notices", async (st) => {
    const { page } = await openBoard(st, { items: [] });
    await page.click('[data-act="bell"]');
    await waitFor(async () => (await textOf(page, ".board-empty")) === "暂无公告", { what: "the empty list" });
    assert.equal(await page.getAttribute(".tabbar .on", "data-tab"), "me");
  });
  await t.test("signed out", async (st) => {
    const { host } = boardHost();
    host.on("load_prefs", { apiBase: "http://127.0.0.1:9/api/v1", loggedIn: false, email: "" });
    const { page } = await openPage(st, { host });
    await page.waitForSelector("#login-form");
    await page.click('[data-act="bell"]');
    assert.equal(await textOf(page, "#notice"), "请先登录后再查看公告。");
    assert.equal(host.callsOf("load_notices").length, 0);
  });
});

test("failures: not ok empties the board, a rejection keeps the dismissed ids, a write failure is a notice", async (t) => {
  const replies = [noticesReply({ items: ITEMS }), rejection("读取失败"), { ok: false }];
  const { page, host } = await openBoard(t, {}, {
    load_notices: () => replies.shift() ?? noticesReply({ items: ITEMS, dismissed: [3] }),
    dismiss_notice: rejection("磁盘已满"),
  });
  // The first answer (start-up) had a banner; the next two empty the board.
  for (const what of ["rejected", "not ok", "answered"]) {
    await homeTab(page);
    await host.take("load_notices");
    const want = what === "answered" ? "公告" : null;
    await waitFor(async () => (await textOf(page, ".board-banner strong")) === want, { what });
  }
  await page.click('[data-act="board-dismiss"]');
  await waitFor(async () => (await textOf(page, "#notice")) === "磁盘已满", { what: "the write failure" });
});

test("a load under way when a notice is dismissed cannot bring it back", async (t) => {
  const { page, host } = await openBoard(t, { modalId: 3 }, { load_notices: () => HOLD });
  const first = host.callsOf("load_notices")[0];
  first.resolve(noticesReply({ items: ITEMS, modalId: 3 }));
  await waitFor(() => page.$(".board-dialog"), { what: "the popup" });
  await homeTab(page);
  const stale = await host.take("load_notices");
  await page.click('.board-dialog [data-act="board-ack"]');
  await host.take("dismiss_notice");
  stale.resolve(noticesReply({ items: ITEMS, modalId: 3 }));
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await page.$(".board-dialog"), null);
});
