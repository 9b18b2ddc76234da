// The connection panel: connect and disconnect with the status poll, modes, nodes and flags,
// delay tests, and the panel's texts.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { HOLD, rejection } from "./support/fake_host.js";
import { EMAIL, NODES, homeReply, homeShown, kernelStatus, nodesReply, prefsReply, signedInHost } from "./support/scenario.js";

const START = new Date("2025-03-01T10:00:00+08:00");

const panel = (page) =>
  page.evaluate(() => {
    const t = (s) => document.querySelector(s)?.textContent ?? null;
    return {
      title: t("[data-kernel-title]"),
      detail: t("[data-kernel-detail]"),
      up: t("[data-upload]"),
      down: t("[data-download]"),
      upTotal: t("[data-upload-total]"),
      power: document.querySelector(".power")?.className ?? null,
      label: document.querySelector(".power")?.getAttribute("aria-label") ?? null,
    };
  });

async function openHome(t, handlers = {}, options = {}) {
  const host = signedInHost(handlers);
  const env = await openPage(t, { host, clock: START, ...options });
  await homeShown(env.page);
  return env;
}

async function connected(page) {
  await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "已连接", { what: "phase on" });
}

test("connect in rule mode, the poll patches the panel every second, disconnect returns to off", async (t) => {
  const { page, host, clock } = await openHome(t, {
    connect_kernel: () => HOLD,
    probe_exits: { direct: "1.2.3.4 中国", proxy: "5.6.7.8 日本" },
    disconnect_kernel: kernelStatus("off", { message: "已断开连接。" }),
  });
  assert.deepEqual(await panel(page), {
    title: "未连接", detail: "未运行", up: "0 KB/s", down: "0 KB/s", upTotal: "会话 —", power: "power", label: "连接",
  });
  await page.click('[data-act="power"]');
  const connect = await host.take("connect_kernel");
  assert.deepEqual(connect.args, { mode: "rule", nodeName: "" });
  assert.deepEqual(await panel(page), {
    title: "连接中", detail: "启动中", up: "0 KB/s", down: "0 KB/s", upTotal: "会话 —", power: "power connecting pulse", label: "连接",
  });
  connect.resolve(kernelStatus("on"));
  await connected(page);
  assert.equal(await textOf(page, ".conn-hint"), "已连接（规则模式）。");
  assert.deepEqual((await host.take("probe_exits")).args, { mode: "rule" });

  let poll = 0;
  host.on("kernel_status", () => {
    poll += 1;
    return kernelStatus("on", { uploadBps: 2 * 1048576, downloadBps: 512, uploadTotal: 3 * 1073741824, memoryBytes: 1572864 });
  });
  await page.click('[data-act="advanced"]');
  await page.evaluate(() => {
    window.__sameTitle = document.querySelector("[data-kernel-title]");
  });
  await clock.runFor(1000);
  await host.take("kernel_status");
  await waitFor(async () => (await textOf(page, "[data-upload]")) === "2.0 MB/s", { what: "the patched rate" });
  assert.deepEqual(await panel(page), {
    title: "已连接", detail: "已运行 00:00:01", up: "2.0 MB/s", down: "512 B/s", upTotal: "会话 3.00 GB", power: "power on pulse", label: "断开",
  });
  assert.equal(await page.evaluate(() => document.querySelector("[data-upload]").classList.contains("hot")), true);
  assert.equal(await page.evaluate(() => window.__sameTitle === document.querySelector("[data-kernel-title]")), true, "patched, not rebuilt");
  assert.equal(await textOf(page, '[data-adv="memory"]'), "1.5 MB");
  assert.equal(await page.getAttribute('[data-adv="abroad"]', "title"), "5.6.7.8 日本");

  // One poll at a time: a held reply holds the next tick back.
  host.on("kernel_status", () => HOLD);
  await clock.runFor(1000);
  const held = await host.take("kernel_status");
  await clock.runFor(3000);
  assert.equal(host.callsOf("kernel_status").length, 2);
  held.resolve(kernelStatus("on"));
  await clock.runFor(1000);
  await host.take("kernel_status");

  await page.click('[data-act="power"]');
  await host.take("disconnect_kernel");
  await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "未连接", { what: "phase off" });
  assert.deepEqual(await panel(page), {
    title: "未连接", detail: "未运行", up: "0 B/s", down: "0 B/s", upTotal: "会话 —", power: "power", label: "连接",
  });
  assert.equal(await textOf(page, "#notice"), "已断开连接。");
  assert.equal(await textOf(page, '[data-adv="cn"]'), "未知");
  const polls = host.callsOf("kernel_status").length;
  await clock.runFor(3000);
  assert.equal(host.callsOf("kernel_status").length, polls, "no poll while off");
});

test("a failed connect and a rejected one show why; a poll that finds the kernel gone announces it", async (t) => {
  const replies = [
    { ...kernelStatus("failed"), ok: false, message: "端口 7899 被占用。网络未改动。" },
    rejection("该步骤尚未实现。"),
    kernelStatus("on"),
  ];
  const { page, clock } = await openHome(t, {
    connect_kernel: () => replies.shift(),
    kernel_status: { ...kernelStatus("failed"), ok: false, message: "内核已退出。" },
  });
  await page.click('[data-act="power"]');
  await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "连接失败", { what: "failed" });
  assert.equal(await textOf(page, "[data-kernel-detail]"), "端口 7899 被占用。网络未改动。");
  assert.equal(await page.getAttribute("#notice", "class"), "notice error");

  await page.click('[data-act="power"]');
  await waitFor(async () => (await textOf(page, "#notice")) === "该步骤尚未实现。", { what: "the rejection" });
  assert.equal(await textOf(page, "[data-kernel-title]"), "连接失败");

  await page.click('[data-act="power"]');
  await connected(page);
  await clock.runFor(1000);
  await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "连接失败", { what: "the drop" });
  assert.equal(await textOf(page, "#notice"), "内核已退出。");
});

test("stale replies change nothing: a connect overtaken by a disconnect, a poll straddling one, delays after it", async (t) => {
  await t.test("connect reply after a disconnect tap", async (st) => {
    const { page, host } = await openHome(st, { connect_kernel: () => HOLD, disconnect_kernel: () => HOLD });
    await page.click('[data-act="power"]');
    const connect = await host.take("connect_kernel");
    await page.click('[data-act="power"]');
    const disconnect = await host.take("disconnect_kernel");
    disconnect.resolve(kernelStatus("off"));
    await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "未连接", { what: "off" });
    connect.resolve(kernelStatus("on"));
    await host.take("load_nodes").catch(() => {});
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await textOf(page, "[data-kernel-title]"), "未连接");
    assert.equal(host.callsOf("probe_exits").length, 0);
  });
  await t.test("poll answered after a disconnect", async (st) => {
    const { page, host, clock } = await openHome(st, {
      connect_kernel: kernelStatus("on"),
      kernel_status: () => HOLD,
      disconnect_kernel: kernelStatus("off"),
    });
    await page.click('[data-act="power"]');
    await connected(page);
    await clock.runFor(1000);
    const poll = await host.take("kernel_status");
    await page.click('[data-act="power"]');
    await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "未连接", { what: "off" });
    poll.resolve(kernelStatus("on"));
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await textOf(page, "[data-kernel-title]"), "未连接");
  });
  await t.test("delay tests: four in flight, stopped by a disconnect, late results dropped", async (st) => {
    const five = [1, 2, 3, 4, 5].map((i) => ({ id: `n${i}`, name: `节点 ${i}`, tag: "", region: "us" }));
    const { page, host } = await openHome(st, {
      load_nodes: nodesReply(five),
      connect_kernel: kernelStatus("on"),
      test_proxy_delay: () => HOLD,
      disconnect_kernel: kernelStatus("off"),
    });
    await page.click('[data-act="power"]');
    await connected(page);
    await page.click('[data-act="open-nodes"]');
    await page.click('[data-act="ping"]');
    const first = [];
    for (let i = 0; i < 4; i++) first.push(await host.take("test_proxy_delay"));
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(host.callsOf("test_proxy_delay").length, 4);
    assert.deepEqual(first.map((c) => c.args.name), ["节点 1", "节点 2", "节点 3", "节点 4"]);
    first[0].resolve({ ok: true, delayMs: 87, message: "" });
    await host.take("test_proxy_delay");
    assert.deepEqual(host.callsOf("test_proxy_delay")[4].args, { name: "节点 5" });
    await waitFor(async () => (await textOf(page, '.delay[data-id="n1"]')) === "87 ms", { what: "87 ms" });
    assert.equal(await textOf(page, '.delay[data-id="n2"]'), "测试中");

    await page.click('[data-act="back"][data-to="home"]');
    await page.click('[data-act="power"]');
    await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "未连接", { what: "off" });
    for (const call of host.callsOf("test_proxy_delay").slice(1)) call.resolve({ ok: true, delayMs: 50, message: "" });
    await page.click('[data-act="open-nodes"]');
    await new Promise((r) => setTimeout(r, 100));
    const labels = await page.evaluate(() => [...document.querySelectorAll(".delay")].map((b) => b.textContent));
    assert.deepEqual(labels, ["未测", "未测", "未测", "未测", "未测"]);
    assert.equal(host.callsOf("test_proxy_delay").length, 5);
  });
});

test("delay labels and titles", async (t) => {
  const names = ["ok", "timeout", "fail", "reject", "zero"];
  const answers = {
    ok: { ok: true, delayMs: 120, message: "" },
    timeout: { ok: false, delayMs: 0, message: "超时。" },
    fail: { ok: false, delayMs: 0, message: "" },
    reject: rejection("请先连接后再测延迟。"),
    zero: { ok: true, delayMs: 0, message: "" },
  };
  const { page } = await openHome(t, {
    load_nodes: nodesReply(names.map((n) => ({ id: n, name: n, tag: "", region: "jp" }))),
    connect_kernel: kernelStatus("on"),
    test_proxy_delay: (call) => answers[call.args.name],
  });
  const chipLook = () =>
    page.$eval('.delay[data-id="ok"]', (b) => ({ disabled: b.disabled, opacity: getComputedStyle(b).opacity, cursor: getComputedStyle(b).cursor }));
  // Disconnected, the chips are dimmed like every disabled control and refuse the pointer.
  await page.click('[data-act="open-nodes"]');
  assert.deepEqual(await chipLook(), { disabled: true, opacity: "0.55", cursor: "not-allowed" });
  await page.click('[data-act="back"][data-to="home"]');
  await page.click('[data-act="power"]');
  await connected(page);
  await page.click('[data-act="open-nodes"]');
  assert.deepEqual(await chipLook(), { disabled: false, opacity: "1", cursor: "pointer" });
  assert.equal(await page.getAttribute('.delay[data-id="ok"]', "title"), "测这个节点");
  await page.click('[data-act="ping"]');
  await waitFor(async () => (await textOf(page, '.delay[data-id="zero"]')) === "失败", { what: "results" });
  const cells = await page.evaluate(() =>
    [...document.querySelectorAll(".delay")].map((b) => [b.dataset.id, b.textContent, b.classList.contains("fail"), b.title]));
  assert.deepEqual(cells, [
    ["ok", "120 ms", false, "测这个节点"],
    ["timeout", "超时", true, "超时。"],
    ["fail", "失败", true, "测试失败。"],
    ["reject", "失败", true, "请先连接后再测延迟。"],
    ["zero", "失败", true, "测试失败。"],
  ]);
});

test("nodes: flags only for known regions, the choice marks the card and is sent on connect", async (t) => {
  const nodes = [...NODES, { id: "n4", name: "斜杠", tag: "", region: "../../x" }, { id: "n5", name: "大写", tag: "", region: "JP" }];
  const { page, host } = await openHome(t, {
    load_nodes: nodesReply(nodes),
    connect_kernel: kernelStatus("on"),
    note_connection: null,
  });
  await page.click('[data-act="open-nodes"]');
  const flags = await page.evaluate(() => [...document.querySelectorAll(".node-row img.flag-disc")].map((i) => i.getAttribute("src")));
  assert.deepEqual(flags, ["/flags/jp.svg", "/flags/sg.svg", "/flags/other.svg", "/flags/other.svg", "/flags/other.svg"]);
  assert.equal(await textOf(page, ".note"), "请先连接后再测延迟。");
  await page.click('[data-act="node"][data-id="n2"]');
  assert.equal(await textOf(page, ".node-card .name"), "新加坡 01");
  assert.equal(await textOf(page, ".node-card .sub"), "节点选择 > 新加坡 01");
  assert.equal(await page.getAttribute(".node-card img", "src"), "/flags/sg.svg");
  assert.equal(host.callsOf("note_connection").length, 0, "off: the choice is only kept");
  await page.click('[data-act="mode"][data-mode="global"]');
  assert.equal(await page.getAttribute('[data-mode="global"]', "aria-pressed"), "true");
  await page.click('[data-act="power"]');
  assert.deepEqual((await host.take("connect_kernel")).args, { mode: "global", nodeName: "新加坡 01" });
  await connected(page);
  await page.click('[data-act="open-nodes"]');
  assert.equal(await page.getAttribute('.node-row.on [data-act="node"]', "data-id"), "n2");
  await page.click('[data-act="node"][data-id="auto"]');
  assert.deepEqual((await host.take("note_connection")).args, { message: "已选择节点 auto。重新连接后生效。" });
  assert.equal(await textOf(page, ".node-card .name"), "自动选择");
});

test("modes while connected go through set_kernel_mode; a refusal keeps the mode shown", async (t) => {
  const { page, host } = await openHome(t, {
    connect_kernel: kernelStatus("on"),
    set_kernel_mode: (call) => (call.args.mode === "tun" ? rejection("切换 TUN 需要重新连接。") : null),
    probe_exits: { direct: "", proxy: "" },
  });
  await page.click('[data-act="power"]');
  await connected(page);
  await page.click('[data-act="mode"][data-mode="global"]');
  assert.deepEqual((await host.take("set_kernel_mode")).args, { mode: "global" });
  await waitFor(async () => (await page.getAttribute('[data-mode="global"]', "aria-pressed")) === "true", { what: "global" });
  await waitFor(() => host.callsOf("probe_exits").length === 2, { what: "a second exit probe" });
  assert.deepEqual(host.callsOf("probe_exits")[1].args, { mode: "global" });
  await page.click('[data-act="mode"][data-mode="tun"]');
  await host.take("set_kernel_mode");
  await waitFor(async () => (await textOf(page, "#notice")) === "切换 TUN 需要重新连接。", { what: "the refusal" });
  assert.equal(await page.getAttribute('[data-mode="global"]', "aria-pressed"), "true");
});

test("leaving on drops the applied mode: the next connection probes with its own mode", async (t) => {
  const signIn = async (page) => {
    await page.waitForSelector("#login-form");
    await page.fill('input[name="email"]', EMAIL);
    await page.fill('input[name="password"]', "pw");
    await page.click("#login-form button[type=submit]");
    await homeShown(page);
  };
  const rows = [
    { name: "disconnect", leave: async (page) => page.click('[data-act="power"]') },
    {
      name: "sign-out",
      leave: async (page) => {
        await page.click('[data-act="tab"][data-tab="me"]');
        await page.click('[data-act="back"][data-to="me"]');
        await page.click('[data-act="logout-ask"]');
        await page.click('[data-act="logout-confirm"]');
        await signIn(page);
      },
    },
    {
      name: "forced sign-out",
      leave: async (page, host, clock) => {
        host.on("kernel_status", kernelStatus("off", { relogin: true, message: "请重新登录。" }));
        await clock.runFor(1000);
        await signIn(page);
      },
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const { page, host, clock } = await openHome(st, {
        connect_kernel: kernelStatus("on"),
        disconnect_kernel: kernelStatus("off"),
        set_kernel_mode: null,
        probe_exits: { direct: "", proxy: "" },
        login: homeReply(),
        logout: prefsReply(false),
      });
      await page.click('[data-act="power"]');
      await connected(page);
      await page.click('[data-act="mode"][data-mode="global"]');
      await host.take("set_kernel_mode");
      await waitFor(() => host.callsOf("probe_exits").length === 2, { what: "the probe of the applied mode" });
      await row.leave(page, host, clock);
      await waitFor(async () => (await textOf(page, "[data-kernel-title]")) === "未连接", { what: "phase off" });
      await page.click('[data-act="mode"][data-mode="rule"]');
      await page.click('[data-act="power"]');
      await waitFor(() => host.callsOf("connect_kernel").length === 2, { what: "the second connect" });
      assert.deepEqual(host.callsOf("connect_kernel")[1].args, { mode: "rule", nodeName: "" });
      await connected(page);
      await waitFor(() => host.callsOf("probe_exits").length === 3, { what: "the probe of the new connection" });
      assert.deepEqual(host.callsOf("probe_exits")[2].args, { mode: "rule" });
    });
  }
});

test("the panel's figures", async (t) => {
  const rows = [
    { name: "1023 B/s", status: { uploadBps: 1023 }, cell: "[data-upload]", want: "1023 B/s" },
    { name: "1024 B/s", status: { uploadBps: 1024 }, cell: "[data-upload]", want: "1.0 KB/s" },
    { name: "100 KB/s", status: { uploadBps: 102400 }, cell: "[data-upload]", want: "100 KB/s" },
    { name: "1 MB/s", status: { uploadBps: 1048576 }, cell: "[data-upload]", want: "1.0 MB/s" },
    { name: "negative rate", status: { downloadBps: -5 }, cell: "[data-download]", want: "0 B/s" },
    { name: "total under 1 KB", status: { uploadTotal: 1000 }, cell: "[data-upload-total]", want: "会话 1000 B" },
    { name: "total in KB", status: { uploadTotal: 1536 }, cell: "[data-upload-total]", want: "会话 1.5 KB" },
    { name: "memory 0", status: { memoryBytes: 0 }, cell: '[data-adv="memory"]', want: "0 MB" },
    { name: "memory small", status: { memoryBytes: 50000 }, cell: '[data-adv="memory"]', want: "<0.1 MB" },
    { name: "memory 12 MB", status: { memoryBytes: 12.4 * 1048576 }, cell: '[data-adv="memory"]', want: "12 MB" },
    { name: "memory null", status: { memoryBytes: null }, cell: '[data-adv="memory"]', want: "未知" },
    { name: "no counts", status: { proxyConnections: null }, cell: '[data-adv="proxy"]', want: "未知" },
    { name: "no dns", status: { dnsMode: "  " }, cell: '[data-adv="dns"]', want: "未知" },
    {
      name: "100 hours",
      status: (pageNow) => ({ connectedAtMs: pageNow + 1000 - 100 * 3600 * 1000 }),
      cell: "[data-kernel-detail]",
      want: "已运行 100:00:00",
    },
  ];
  let current = {};
  const { page, clock } = await openHome(t, {
    connect_kernel: kernelStatus("on", { connectedAtMs: START.getTime() }),
    kernel_status: () => kernelStatus("on", current),
  });
  await page.click('[data-act="power"]');
  await connected(page);
  await page.click('[data-act="advanced"]');
  for (const row of rows) {
    const pageNow = await page.evaluate(() => Date.now());
    current = { connectedAtMs: START.getTime(), ...(typeof row.status === "function" ? row.status(pageNow) : row.status) };
    await clock.runFor(1000);
    await waitFor(async () => (await textOf(page, row.cell)) === row.want, { what: row.name, timeout: 2000 }).catch(async () => {
      assert.equal(await textOf(page, row.cell), row.want, row.name);
    });
  }
});

test("the plan card's texts", async (t) => {
  const rows = [
    { name: "known form", reply: {}, want: ["Vorlanix · 标准版", "4.00 GB / 100.00 GB", "4", "到期 2026-01-31"] },
    { name: "no plan", reply: { plan: "无套餐", traffic: "x", expires: "未设置" }, want: ["无套餐", "— / —", "0", "到期 未设置"] },
    { name: "unknown plan", reply: { plan: "Unknown", expires: "Unknown" }, want: ["未知", "4.00 GB / 100.00 GB", "4", "到期 未知"] },
    {
      name: "over the total",
      reply: { plan: "", traffic: "上行 1 B · 下行 1 B · 已用 2 TiB / 总量 1 TiB", expires: "永久" },
      want: ["未知", "2 TB / 1 TB", "100", "到期 永久"],
    },
    {
      name: "zero total",
      reply: { traffic: "上行 0 B · 下行 0 B · 已用 0 B / 总量 0 B" },
      want: ["Vorlanix · 标准版", "0 B / 0 B", "0", "到期 2026-01-31"],
    },
  ];
  let index = 0;
  const { page } = await openHome(t, { refresh_home: () => homeReply(rows[Math.min(index, rows.length - 1)].reply) }, { clock: null });
  for (const row of rows) {
    if (index > 0) await page.click('[data-act="refresh"]');
    await waitFor(async () => !(await page.evaluate(() => document.querySelector(".icon-btn.is-busy"))), { what: "refresh done" });
    const got = await page.evaluate(() => [
      document.querySelector(".plan-name").textContent,
      document.querySelector(".plan-usage").textContent,
      document.querySelector(".bar").getAttribute("aria-valuenow"),
      document.querySelector(".plan-foot span").textContent,
    ]);
    assert.deepEqual(got, row.want, row.name);
    // The fill is drawn at the meter's value (set through the style object, which the policy allows).
    const drawn = await page.evaluate(() => {
      const bar = document.querySelector(".bar").getBoundingClientRect().width;
      return Math.round((100 * document.querySelector(".bar i").getBoundingClientRect().width) / bar);
    });
    assert.equal(String(drawn), row.want[2], `${row.name}: the drawn fill`);
    index += 1;
  }
});
