// Routing from the address fragment, the tabs, pull to refresh, and the page without a host.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { HOLD } from "./support/fake_host.js";
import { EMAIL, homeReply, homeShown, signInShown, signedInHost, signedOutHost } from "./support/scenario.js";

const where = (page) =>
  page.evaluate(() => ({
    screen: document.querySelector(".app")?.dataset.screen,
    tab: document.querySelector(".tabbar .on")?.dataset.tab,
    form: document.querySelector("form")?.id ?? null,
  }));

test("the start-up fragment picks the screen", async (t) => {
  const rows = [
    { hash: "dyn-traffic", signedIn: true, want: { screen: "dyn", tab: "dyn", form: null } },
    { hash: "nodes", signedIn: true, want: { screen: "nodes", tab: "home", form: null } },
    { hash: "terms", signedIn: true, want: { screen: "terms", tab: "me", form: null } },
    { hash: "auth", signedIn: true, want: { screen: "home", tab: "home", form: null } },
    { hash: "register", signedIn: false, want: { screen: "auth", tab: "home", form: "register-form" } },
    { hash: "nodes", signedIn: false, want: { screen: "auth", tab: "home", form: "login-form" } },
  ];
  for (const row of rows) {
    await t.test(`#${row.hash} ${row.signedIn ? "signed in" : "signed out"}`, async (st) => {
      const host = row.signedIn ? signedInHost() : signedOutHost();
      const { page } = await openPage(st, { host, hash: row.hash });
      await waitFor(() => page.evaluate(() => !document.querySelector(".boot")), { what: "start-up" });
      await waitFor(async () => JSON.stringify(await where(page)) === JSON.stringify(row.want), { what: JSON.stringify(row.want) })
        .catch(async () => assert.deepEqual(await where(page), row.want));
    });
  }
});

test("signed out, a tab only moves the mark, and sign-in lands on the marked tab with its data loaded", async (t) => {
  const day = Date.parse("2025-03-01T00:00:00+08:00") / 1000;
  const traffic = { ok: true, relogin: false, message: "", rows: [{ recordAt: day, uploadBytes: 1, downloadBytes: 2 }], rawCount: 1, earliest: day, latest: day, paged: false, total: 1 };
  const plan = { id: 1, name: "标准版", traffic: "100 GB", features: [], prices: [{ period: "month_price", label: "月付", amount: "¥30.00" }] };
  const rows = [
    {
      tab: "sub",
      // The plans show without another tap.
      shown: (page) => page.evaluate(() => document.querySelector(".shop-plan h2")?.textContent === "标准版"),
      calls: { load_plans: 1 },
    },
    {
      tab: "dyn",
      // The connection log shows, and the traffic list is loaded behind its segment.
      shown: (page) => page.evaluate(() => document.querySelector(".dyn-log .dyn-msg")?.textContent === "已连接。"),
      calls: { load_connection_log: 1, load_traffic_log: 1 },
      then: async (page, host) => {
        await page.click('[data-act="dyn"][data-seg="traffic"]');
        assert.equal(await textOf(page, ".dyn-traffic .up"), "↑ 1 B");
        assert.equal(host.callsOf("load_traffic_log").length, 1, "the fresh list is not loaded again");
      },
    },
  ];
  for (const row of rows) {
    await t.test(row.tab, async (st) => {
      const host = signedOutHost({
        login: { ok: true, relogin: false, message: "", email: EMAIL, plan: "", traffic: "", expires: "", resetDay: "", apiBase: "", kernel: "" },
        load_plans: { ok: true, relogin: false, message: "", plans: [plan] },
        load_connection_log: [{ atMs: Date.now(), level: "ok", message: "已连接。" }],
        load_traffic_log: traffic,
      });
      const { page } = await openPage(st, { host });
      await signInShown(page);
      await page.click(`[data-act="tab"][data-tab="${row.tab}"]`);
      assert.deepEqual(await where(page), { screen: "auth", tab: row.tab, form: "login-form" });
      const before = Object.fromEntries(Object.keys(row.calls).map((name) => [name, host.callsOf(name).length]));
      await page.fill('input[name="email"]', EMAIL);
      await page.fill('input[name="password"]', "pw");
      await page.click("#login-form button[type=submit]");
      await waitFor(async () => (await where(page)).screen === row.tab, { what: `the ${row.tab} screen` });
      await waitFor(() => row.shown(page), { what: `the ${row.tab} screen's data` });
      for (const [name, count] of Object.entries(row.calls)) {
        assert.equal(host.callsOf(name).length - before[name], count, name);
      }
      if (row.then) await row.then(page, host);
      await page.click('[data-act="tab"][data-tab="me"]');
      assert.equal((await where(page)).screen, "settings");
    });
  }
});

// A finger pulled down from the top of the node card by dy pixels, in steps of at most 8.
async function pullOnCard(page, box, dy) {
  await page.mouse.move(box.x + 40, box.y + 2);
  await page.mouse.down();
  for (let y = 0; y <= dy; y += Math.min(8, dy - y || 1)) {
    await page.mouse.move(box.x + 40, box.y + 2 + y);
    if (y === dy) break;
  }
  await page.mouse.up();
}

test("pull to refresh: 63 pixels do nothing, 64 refresh, and the release presses nothing", async (t) => {
  const host = signedInHost();
  const { page } = await openPage(t, { host });
  await homeShown(page);
  const refreshes = () => host.callsOf("refresh_home").length;
  const before = refreshes();
  const box = await page.locator(".node-card").boundingBox();
  assert.ok(box.height > 68, "the whole pull stays on the node card");
  const pullBy = (dy) => pullOnCard(page, box, dy);
  await pullBy(63);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(refreshes(), before);
  assert.equal((await where(page)).screen, "home", "the card under the finger was not pressed");
  await pullBy(64);
  await waitFor(() => refreshes() === before + 1, { what: "a refresh" });
  await waitFor(async () => (await page.getAttribute(".pull-ind", "aria-hidden")) === "true", { what: "the indicator back" });
  assert.equal((await where(page)).screen, "home");
});

test("an idle page runs no animation: the pull spinner turns only while it shows", async (t) => {
  // Every animation or transition still running (an unseen one has the page redrawn at every frame).
  const running = (page) =>
    page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").map((a) => a.animationName || a.transitionProperty));
  const idle = async (page, what) =>
    waitFor(async () => (await running(page)).length === 0, { what: `no animation running on ${what}` });
  for (const [name, host, shown] of [
    ["the sign-in page", signedOutHost(), signInShown],
    ["the home screen", signedInHost(), homeShown],
  ]) {
    await t.test(name, async (st) => {
      const { page } = await openPage(st, { host });
      await page.emulateMedia({ reducedMotion: "no-preference" });
      await shown(page);
      await idle(page, name);
    });
  }
  await t.test("a pull held while it refreshes", async (st) => {
    let hold = false;
    const { page } = await openPage(st, { host: signedInHost({ refresh_home: () => (hold ? HOLD : homeReply()) }) });
    await page.emulateMedia({ reducedMotion: "no-preference" });
    await homeShown(page);
    await idle(page, "the home screen");
    hold = true;
    await pullOnCard(page, await page.locator(".node-card").boundingBox(), 64);
    await waitFor(async () => (await page.getAttribute(".pull-ind", "aria-hidden")) === "false", { what: "the indicator shown" });
    const spinner = () => page.evaluate(() => document.querySelector(".pull-spin").getAnimations().map((a) => a.playState));
    assert.deepEqual(await spinner(), ["running"]);
  });
});

test("without the host the page shows sign-in and every action only its hint", async (t) => {
  const { page } = await openPage(t, { host: null });
  await signInShown(page);
  await page.fill('input[name="email"]', EMAIL);
  await page.fill('input[name="password"]', "pw");
  await page.click("#login-form button[type=submit]");
  assert.equal(await textOf(page, "#notice"), "请在 Vorlanix 客户端中操作。");
  assert.equal(await page.getAttribute("#notice", "class"), "notice");
  await page.click('[data-act="to-register"]');
  await page.click('[data-act="refresh"]');
  assert.equal(await textOf(page, "#notice"), "请在 Vorlanix 客户端中操作。");
});
