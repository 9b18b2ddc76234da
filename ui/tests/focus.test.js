// A re-render of the same screen keeps the focused field, its caret and the scroll position.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor } from "./support/browser.js";
import { HOLD } from "./support/fake_host.js";
import { homeShown, kernelStatus, nodesReply, signInShown, signedInHost, signedOutHost } from "./support/scenario.js";

test("typing goes on where it was when a reply re-renders the page", async (t) => {
  const rows = [
    { name: "text field (code)", field: "registerCode", start: "12", keys: ["ArrowLeft"], type: "X", want: "1X2" },
    { name: "e-mail field", field: "registerEmail", start: "a@x.test", keys: ["Home"], type: "b", want: "ba@x.test" },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const host = signedOutHost({ send_email_verify: () => HOLD });
      const { page } = await openPage(st, { host, hash: "register" });
      await signInShown(page, "register-form");
      await page.fill('input[name="registerEmail"]', "a@x.test");
      await page.click('[data-act="send-code"]');
      const send = await host.take("send_email_verify");
      await page.click(`input[name="${row.field}"]`);
      await page.keyboard.press("End");
      if (row.field === "registerCode") await page.keyboard.type(row.start);
      for (const key of row.keys) await page.keyboard.press(key);
      await page.evaluate(() => {
        window.__renders = 0;
        new MutationObserver(() => window.__renders++).observe(document.getElementById("app"), { childList: true });
      });
      send.resolve({ ok: true, message: "已发送。" });
      await waitFor(() => page.evaluate(() => window.__renders > 0), { what: "a render" });
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), row.field);
      await page.keyboard.type(row.type);
      assert.equal(await page.inputValue(`input[name="${row.field}"]`), row.want);
    });
  }
});

test("a re-render of the node list keeps its scroll position", async (t) => {
  const many = Array.from({ length: 60 }, (_, i) => ({ id: `n${i}`, name: `节点 ${i}`, tag: "", region: "us" }));
  const host = signedInHost({
    load_nodes: nodesReply(many),
    connect_kernel: kernelStatus("on"),
    kernel_status: () => HOLD,
  });
  const { page, clock } = await openPage(t, { host, clock: new Date("2025-03-01T10:00:00+08:00") });
  await homeShown(page);
  await page.click('[data-act="power"]');
  await waitFor(() => page.evaluate(() => document.querySelector("[data-kernel-title]")?.textContent === "已连接"), { what: "on" });
  await page.click('[data-act="open-nodes"]');
  await page.evaluate(() => {
    document.getElementById("stage").scrollTop = 900;
  });
  await clock.runFor(1000);
  const poll = await host.take("kernel_status");
  poll.resolve({ ...kernelStatus("off"), ok: false, message: "内核已退出。" });
  await waitFor(() => page.evaluate(() => document.querySelector(".delay")?.disabled === true), { what: "the rebuilt list" });
  assert.equal(await page.evaluate(() => document.getElementById("stage").scrollTop), 900);
  // Another screen starts at the top.
  await page.click('[data-act="back"][data-to="home"]');
  assert.equal(await page.evaluate(() => document.getElementById("stage").scrollTop), 0);
});
