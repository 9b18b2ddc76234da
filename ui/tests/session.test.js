// What the page shows before start-up's answers, sign-out, and the relogin flag of any reply.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { HOLD, rejection } from "./support/fake_host.js";
import {
  EMAIL, homeReply, homeShown, kernelStatus, nodesReply, prefsReply, signInShown, signedInHost, signedOutHost,
} from "./support/scenario.js";

const shown = (page) =>
  page.evaluate(() => ({
    boot: !!document.querySelector(".boot"),
    form: document.querySelector("form")?.id ?? null,
    screen: document.querySelector(".app")?.dataset.screen ?? null,
  }));

test("before start-up's answers the start screen shows, never a blank page or the sign-in form", async (t) => {
  await t.test("while load_prefs is unanswered", async (st) => {
    const host = signedInHost({ load_prefs: () => HOLD });
    const { page } = await openPage(st, { host });
    const prefs = await host.take("load_prefs");
    assert.deepEqual(await shown(page), { boot: true, form: null, screen: "auth" });
    assert.equal(await textOf(page, ".boot-text"), "正在启动…");
    prefs.resolve(prefsReply(true));
    await homeShown(page);
  });
  await t.test("signed in, while the account refresh is under way", async (st) => {
    const host = signedInHost({ refresh_home: () => HOLD });
    const { page } = await openPage(st, { host });
    const refresh = await host.take("refresh_home");
    assert.deepEqual(await shown(page), { boot: true, form: null, screen: "auth" });
    refresh.resolve(homeReply());
    await homeShown(page);
    assert.equal((await shown(page)).boot, false);
  });
  await t.test("signed in, while the node list loads: the account's screen already", async (st) => {
    const host = signedInHost({ load_nodes: () => HOLD });
    const { page } = await openPage(st, { host });
    const nodes = await host.take("load_nodes");
    await homeShown(page);
    nodes.resolve(nodesReply());
  });
  await t.test("just signed in, while the node list loads: the account's screen, not the form", async (st) => {
    const host = signedOutHost({ login: homeReply(), load_nodes: () => HOLD });
    const { page } = await openPage(st, { host });
    await signInShown(page);
    await page.fill('input[name="email"]', EMAIL);
    await page.fill('input[name="password"]', "pw");
    await page.click("#login-form button[type=submit]");
    const nodes = await host.take("load_nodes");
    await homeShown(page);
    assert.equal((await shown(page)).form, null);
    nodes.resolve(nodesReply());
  });
  await t.test("signed out: the sign-in form at once, the race behind it", async (st) => {
    const host = signedOutHost({ select_api_base: () => HOLD });
    const { page } = await openPage(st, { host });
    await host.take("select_api_base");
    await signInShown(page);
  });
  await t.test("a start-up call that rejects: sign-in with its error", async (st) => {
    const host = signedInHost({ refresh_home: rejection("task failed") });
    const { page } = await openPage(st, { host });
    await signInShown(page);
    assert.equal(await textOf(page, "#notice"), "task failed");
  });
});

test("sign-out asks first, keeps the e-mail, wipes the password, and a rejected sign-out stays signed in", async (t) => {
  const replies = [rejection("无法删除 session.json"), { apiBase: "http://127.0.0.1:11/api/v1", loggedIn: false, email: "" }];
  const host = signedOutHost({ login: homeReply(), logout: () => replies.shift() });
  const { page } = await openPage(t, { host });
  await signInShown(page);
  await page.fill('input[name="email"]', EMAIL);
  await page.fill('input[name="password"]', "secret");
  await page.click("#login-form button[type=submit]");
  await homeShown(page);
  await page.click('[data-act="tab"][data-tab="me"]');
  await page.click('[data-act="back"][data-to="me"]');
  await page.click('[data-act="logout-ask"]');
  assert.equal(await textOf(page, ".modal-q"), "确定退出当前账号？");
  await page.click(".modal-q"); // the dialog's body does nothing
  await page.click('.modal [data-act="logout-cancel"]');
  assert.equal(await page.$(".modal"), null);
  await page.click('[data-act="logout-ask"]');
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".modal"), null);

  await page.click('[data-act="logout-ask"]');
  await page.click('[data-act="logout-confirm"]');
  await host.take("logout");
  await waitFor(async () => !(await page.isDisabled('[data-act="logout-confirm"]')), { what: "busy cleared" });
  assert.notEqual(await page.$(".modal"), null, "the dialog stays open after a rejected sign-out");

  await page.click('[data-act="logout-confirm"]');
  await signInShown(page);
  assert.equal(await page.inputValue('input[name="email"]'), EMAIL);
  assert.equal(await page.inputValue('input[name="password"]'), "");
  assert.deepEqual(host.callsOf("logout").map((c) => c.args), [{}, {}]);
  assert.equal(host.callsOf("disconnect_kernel").length, 0);
  assert.equal(await page.evaluate(() => document.getElementById("notice").hidden), true);
});

test("the start-up fragment #logout opens the sign-out dialog over the screen me", async (t) => {
  const host = signedInHost();
  const { page } = await openPage(t, { host, hash: "logout" });
  await waitFor(() => page.$(".modal"), { what: "the dialog" });
  assert.equal((await shown(page)).screen, "me");
});

// Every reply that carries the flag signs the page out locally, with the reply's message.
test("a reply with relogin true lands on sign-in with its message, whatever command it answers", async (t) => {
  const relogin = { ok: false, relogin: true, message: "登录已失效，请重新登录。" };
  const rows = [
    { name: "refresh_home at start-up", handlers: { refresh_home: relogin } },
    { name: "load_nodes at start-up", handlers: { load_nodes: { ...relogin, nodes: [] } } },
    {
      name: "connect_kernel",
      handlers: { connect_kernel: { ...kernelStatus("off"), ...relogin } },
      act: (page) => page.click('[data-act="power"]'),
    },
    {
      name: "kernel_status poll",
      handlers: { connect_kernel: kernelStatus("on"), kernel_status: { ...kernelStatus("off"), ...relogin } },
      act: async (page, clock) => {
        await page.click('[data-act="power"]');
        await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "已连接", { what: "on" });
        await clock.runFor(1000);
      },
    },
    {
      name: "disconnect_kernel",
      handlers: { connect_kernel: kernelStatus("on"), disconnect_kernel: { ...kernelStatus("off"), ...relogin } },
      act: async (page) => {
        await page.click('[data-act="power"]');
        await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "已连接", { what: "on" });
        await page.click('[data-act="power"]');
      },
    },
    {
      name: "refresh button",
      handlers: { refresh_home: () => (refreshes++ === 0 ? homeReply() : relogin) },
      act: (page) => page.click('[data-act="refresh"]'),
    },
    {
      name: "a list load (orders)",
      handlers: { load_orders: { ...relogin, orders: [] } },
      act: (page) => page.evaluate(() => document.querySelector('[data-act="tab"][data-tab="me"]').click()).then(() =>
        page.evaluate(() => {
          const b = document.createElement("button");
          b.dataset.act = "go";
          b.dataset.to = "orders";
          document.body.append(b);
          b.click();
        })),
    },
  ];
  let refreshes = 0;
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      refreshes = 0;
      const host = signedInHost({ load_nodes: nodesReply(), ...row.handlers });
      const { page, clock } = await openPage(st, { host, clock: row.act ? new Date("2025-03-01T10:00:00+08:00") : null });
      if (row.act) {
        await homeShown(page);
        await row.act(page, clock);
      }
      await signInShown(page);
      assert.equal(await textOf(page, "#notice"), relogin.message);
      assert.equal(await page.getAttribute("#notice", "class"), "notice error");
      const sensitive = ["logout", "disconnect_kernel"];
      assert.deepEqual(host.names().filter((n) => sensitive.includes(n) && !(row.name === n)), []);
      // The account's views are gone: after signing in again the panel starts from off.
      assert.equal(await page.evaluate(() => document.querySelector(".power")), null);
    });
  }
});
