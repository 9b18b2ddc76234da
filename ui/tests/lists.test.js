// The list views' caches in local storage (per account and API base, with their freshness) and
// the list generations that let the last request of a list win.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor } from "./support/browser.js";
import { HOLD } from "./support/fake_host.js";
import { API_BASE, EMAIL, signedInHost } from "./support/scenario.js";

const KEY = "vorla.screen.orders.v1";
const ordersReply = (tradeNo) => ({ ok: true, relogin: false, message: "", orders: [{ tradeNo }] });
const stored = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key) || "null"), KEY);

test("a stored list is used only for the same account and API base, and only while fresh", async (t) => {
  const rows = [
    { name: "fresh, same account", record: {}, loads: 0 },
    { name: "another account", record: { email: "other@vorlanix.test" }, loads: 1 },
    { name: "another API base", record: { apiBase: "http://127.0.0.1:12/api/v1" }, loads: 1 },
    { name: "another version", record: { v: 2 }, loads: 1 },
    { name: "older than 120 s", record: { fetchedAt: Date.now() - 121000 }, loads: 1 },
    { name: "not a list", record: { data: { orders: [] } }, loads: 1 },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const record = { v: 1, email: EMAIL, apiBase: API_BASE, fetchedAt: Date.now(), data: [{ tradeNo: "cached" }], ...row.record };
      const host = signedInHost({ load_orders: ordersReply("loaded") });
      const { page } = await openPage(st, { host, hash: "orders", storage: { [KEY]: JSON.stringify(record) } });
      await host.take("load_nodes");
      await waitFor(() => page.evaluate(() => document.querySelector('.app[data-screen="orders"]')), { what: "orders" });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(host.callsOf("load_orders").length, row.loads);
      const now = await stored(page);
      assert.equal(now.data[0].tradeNo, row.loads ? "loaded" : "cached");
      if (row.loads) assert.equal(now.email, EMAIL);
    });
  }
});

test("the last request of a list wins: an older reply that arrives later is dropped", async (t) => {
  const host = signedInHost({ load_orders: () => HOLD });
  const { page } = await openPage(t, { host, hash: "orders" });
  const first = await host.take("load_orders");
  await page.click('[data-act="refresh"]');
  const second = await host.take("load_orders");
  second.resolve(ordersReply("newer"));
  await waitFor(async () => (await stored(page))?.data?.[0]?.tradeNo === "newer", { what: "the newer list" });
  first.resolve(ordersReply("older"));
  await waitFor(() => page.evaluate(() => !document.querySelector(".icon-btn.is-busy")), { what: "refresh done" });
  await new Promise((r) => setTimeout(r, 200));
  assert.equal((await stored(page)).data[0].tradeNo, "newer");
});
