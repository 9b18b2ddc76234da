// The activity tab: the connection log with its badges and clear dialog, and the traffic of the
// last seven local days with its diagnostic line and byte counts.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { rejection } from "./support/fake_host.js";
import { homeShown, signedInHost } from "./support/scenario.js";

const START = new Date("2025-03-01T10:00:00+08:00");
const at = (iso) => Date.parse(iso);

async function openDyn(t, handlers, options = {}) {
  const host = signedInHost(handlers);
  const env = await openPage(t, { host, clock: START, ...options });
  await homeShown(env.page);
  await env.page.click('.tabbar [data-tab="dyn"]');
  return env;
}

test("the connection log: local times, a badge per level, clearing through its dialog", async (t) => {
  const log = [
    { atMs: at("2025-03-01T09:59:58+08:00"), level: "ok", message: "已连接（规则模式）。" },
    { atMs: at("2025-03-01T01:02:03Z"), level: "error", message: "端口被占用".repeat(20) },
    { atMs: 0, level: "warn", message: "x" },
    { level: "info", message: "无时间" },
  ];
  const { page, host } = await openDyn(t, { load_connection_log: log, clear_connection_log: null });
  await waitFor(() => page.evaluate(() => document.querySelectorAll(".dyn-log").length === 4), { what: "the rows" });
  const rows = await page.$$eval(".dyn-log", (r) =>
    r.map((e) => [e.querySelector(".dyn-time").textContent, e.querySelector(".log-badge").className, e.querySelector(".log-badge").textContent]),
  );
  assert.deepEqual(rows, [
    ["09:59:58", "log-badge ok", "OK"],
    ["09:02:03", "log-badge error", "ERR"],
    ["Unknown", "log-badge info", "INFO"],
    ["Unknown", "log-badge info", "INFO"],
  ]);
  // A long message without spaces wraps inside its row.
  assert.ok(await page.$eval(".stage", (s) => s.scrollWidth <= s.clientWidth));

  await page.click('[data-act="conn-clear-ask"]');
  assert.equal(await textOf(page, ".modal-q"), "清空本机连接日志？");
  await page.click('.modal-back', { position: { x: 5, y: 5 } });
  assert.equal(await page.$(".modal"), null, "the backdrop cancels");
  await page.click('[data-act="conn-clear-ask"]');
  await page.click('[data-act="conn-clear"]');
  await host.take("clear_connection_log");
  await waitFor(async () => (await textOf(page, ".dyn-empty p")) === "暂无连接日志", { what: "the empty log" });
  assert.equal(await textOf(page, "#notice"), "连接日志已清空。");
  assert.equal(await page.$(".modal"), null);

  host.on("clear_connection_log", rejection("磁盘只读"));
  host.on("load_connection_log", log);
  await page.click('[data-act="dyn"][data-seg="traffic"]');
  await page.click('[data-act="dyn"][data-seg="logs"]');
  await page.click('[data-act="conn-clear-ask"]');
  await page.click('[data-act="conn-clear"]');
  await waitFor(async () => (await textOf(page, "#notice")) === "磁盘只读", { what: "the failure" });
  assert.equal(await page.$$eval(".dyn-log", (r) => r.length), 4, "the list stays");
});

const day = (iso) => at(iso) / 1000;

test("traffic: the offset and time sent, rows by local day, byte counts and the diagnostic line", async (t) => {
  const rows = [
    { recordAt: day("2025-03-01T00:00:00+08:00"), uploadBytes: 1536, downloadBytes: 10240 },
    { recordAt: day("2025-02-28T00:00:00+08:00"), uploadBytes: 512, downloadBytes: 5 * 1024 ** 4 },
    { recordAt: 0, uploadBytes: null, downloadBytes: -1 },
  ];
  const rowsOf = (page) =>
    page.$$eval(".dyn-traffic", (r) => r.map((e) => [e.querySelector(".dyn-day").textContent, e.querySelector(".up").textContent, e.querySelector(".down").textContent]));
  const cases = [
    {
      name: "paged with dates",
      reply: { rows, rawCount: 9, earliest: day("2025-02-23T10:00:00+08:00"), latest: day("2025-03-01T09:00:00+08:00"), paged: true, total: 9 },
      dump: "接口 9 条（2025-02-23–2025-03-01，分页 total 9），界面 3 行",
    },
    { name: "no dates, unpaged", reply: { rows: rows.slice(0, 1), rawCount: 1, earliest: 0, latest: 5, paged: false, total: -1 }, dump: "接口 1 条（无日期，无分页），界面 1 行" },
    { name: "paged, total unknown", reply: { rows: rows.slice(0, 1), rawCount: 1, earliest: 1, latest: 2, paged: true, total: -1 }, dump: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const { page, host } = await openDyn(st, { load_traffic_log: { ok: true, relogin: false, message: "", ...c.reply } });
      await page.click('[data-act="dyn"][data-seg="traffic"]');
      const call = await host.take("load_traffic_log");
      assert.deepEqual(call.args, { offsetSecs: 28800, nowUnix: Math.floor(START.getTime() / 1000) });
      await waitFor(() => page.$(".dyn-traffic"), { what: "rows" });
      if (c.name === "paged with dates") {
        assert.deepEqual(await rowsOf(page), [
          ["2025-03-01", "↑ 1.5 KB", "↓ 10 KB"],
          ["2025-02-28", "↑ 512 B", "↓ 5.0 TB"],
          ["Unknown", "↑ Unknown", "↓ Unknown"],
        ]);
      }
      if (c.dump) assert.equal(await textOf(page, ".dyn-dump"), c.dump);
      else assert.match(await textOf(page, ".dyn-dump"), /分页 total Unknown/);
    });
  }
});

test("traffic failures: the error with 暂不可用 and no diagnostic line; no rows; relogin", async (t) => {
  const cases = [
    { name: "refused", reply: { ok: false, relogin: false, message: "" }, want: ["流量记录读取失败。", "暂不可用"] },
    { name: "rejected", reply: rejection("任务失败"), want: ["任务失败", "暂不可用"] },
    { name: "empty", reply: { ok: true, relogin: false, message: "", rows: [], rawCount: 0, earliest: 0, latest: 0, paged: false, total: 0 }, want: ["暂无流量记录", "最近 7 天没有流量统计。"] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const { page } = await openDyn(st, { load_traffic_log: c.reply });
      await page.click('[data-act="dyn"][data-seg="traffic"]');
      await waitFor(async () => (await page.$$eval(".dyn-empty p", (p) => p.map((e) => e.textContent))).join("|") === c.want.join("|"), { what: c.want[0] });
      assert.equal(await page.$(".dyn-dump"), null);
    });
  }
  await t.test("relogin", async (st) => {
    // The tab loads the traffic list at once.
    const { page } = await openDyn(st, { load_traffic_log: { ok: false, relogin: true, message: "请重新登录。" } });
    await waitFor(() => page.$("#login-form"), { what: "sign-in" });
    assert.equal(await textOf(page, "#notice"), "请重新登录。");
  });
});
