// Sign-in, registration with the e-mail code's countdown, password reset, switching pages.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { rejection } from "./support/fake_host.js";
import { API_BASE, EMAIL, homeReply, homeShown, signInShown, signedOutHost } from "./support/scenario.js";

async function fill(page, values) {
  for (const [name, value] of Object.entries(values)) await page.fill(`input[name="${name}"]`, value);
}

const notice = (page) => page.evaluate(() => {
  const el = document.getElementById("notice");
  return el && !el.hidden ? `${el.className}: ${el.textContent}` : "";
});

test("sign-in sends the trimmed e-mail and the password as typed, lands home and loads the nodes", async (t) => {
  const host = signedOutHost({ login: homeReply({ message: "登录成功。" }) });
  const { page } = await openPage(t, { host });
  await signInShown(page);
  await fill(page, { email: `  ${EMAIL}  `, password: " p w " });
  await page.click("#login-form button[type=submit]");
  await homeShown(page);
  assert.deepEqual(host.callsOf("login").map((c) => c.args), [{ email: EMAIL, password: " p w ", apiBase: API_BASE }]);
  await host.take("load_nodes");
  assert.equal(await textOf(page, ".plan-name"), "Vorlanix · 标准版");
  assert.equal(await textOf(page, ".plan-usage"), "4.00 GB / 100.00 GB");
  assert.equal(await notice(page), "notice ok: 登录成功。");
});

test("the sign-in forms refuse empty fields before calling anything", async (t) => {
  const host = signedOutHost();
  const { page } = await openPage(t, { host });
  await signInShown(page);
  const rows = [
    { name: "login: no e-mail", page: "login", values: { email: "   ", password: "x" }, want: "请填写邮箱。" },
    { name: "login: no password", page: "login", values: { email: EMAIL, password: "" }, want: "请填写密码。" },
    { name: "register: no e-mail", page: "register", values: { registerEmail: "" }, want: "请填写邮箱。" },
    { name: "register: no password", page: "register", values: { registerEmail: EMAIL, registerPassword: "" }, want: "请填写密码。" },
    {
      name: "register: mismatch",
      page: "register",
      values: { registerEmail: EMAIL, registerPassword: "a", registerConfirm: "b" },
      want: "两次输入的密码不一致。",
    },
    {
      name: "register: no code",
      page: "register",
      values: { registerEmail: EMAIL, registerPassword: "a", registerConfirm: "a", registerCode: "  " },
      want: "请填写邮箱验证码。",
    },
    {
      name: "forget: mismatch",
      page: "forget",
      values: { forgetEmail: EMAIL, forgetPassword: "a", forgetConfirm: "a ", forgetCode: "1" },
      want: "两次输入的密码不一致。",
    },
  ];
  for (const row of rows) {
    await page.evaluate((target) => {
      if (document.getElementById(`${target}-form`)) return;
      document.querySelector('[data-act="to-login"]')?.click();
      document.querySelector(`[data-act="to-${target}"]`)?.click();
    }, row.page);
    await signInShown(page, `${row.page}-form`);
    await fill(page, row.values);
    await page.click(`#${row.page}-form button[type=submit]`);
    assert.equal(await notice(page), `notice error: ${row.want}`, row.name);
  }
  assert.deepEqual(
    host.names().filter((n) => ["login", "register", "forget"].includes(n)),
    [],
  );
});

test("a sign-in that fails on the network races the API base once and retries with the winner", async (t) => {
  const other = "http://127.0.0.1:10/api/v1";
  const rows = [
    { name: "network error", first: "登录失败。网络错误：连接被拒绝", logins: 2, race: { ok: true, message: "", apiBase: other } },
    { name: "race finds nothing", first: "登录失败。网络错误：超时", logins: 1, race: { ok: false, message: "", apiBase: "" } },
    { name: "other failure", first: "登录失败。密码错误", logins: 1, race: null },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const replies = [{ ok: false, relogin: false, message: row.first, email: "" }, homeReply()];
      const host = signedOutHost({ login: () => replies.shift() });
      const { page } = await openPage(st, { host });
      await signInShown(page);
      await host.take("select_api_base");
      if (row.race) host.on("select_api_base", row.race);
      await fill(page, { email: EMAIL, password: "pw" });
      await page.click("#login-form button[type=submit]");
      await waitFor(async () => !(await page.evaluate(() => document.querySelector("#login-form button")?.disabled ?? false)), {
        what: "the sign-in to end",
      });
      const logins = host.callsOf("login");
      assert.equal(logins.length, row.logins);
      if (row.logins === 2) {
        assert.equal(logins[1].args.apiBase, other);
        await homeShown(page);
      } else {
        assert.match(await notice(page), /^notice error: /);
      }
    });
  }
});

test("registration: the code button counts down 60s to 1s, taps meanwhile send nothing, then the account opens", async (t) => {
  const host = signedOutHost({
    send_email_verify: { ok: true, message: "验证码已发送。" },
    register: homeReply(),
  });
  const { page, clock } = await openPage(t, { host, clock: new Date("2025-03-01T10:00:00+08:00"), hash: "register" });
  await signInShown(page, "register-form");
  await fill(page, { registerEmail: ` ${EMAIL} ` });
  await page.click('[data-act="send-code"]');
  await host.take("send_email_verify");
  await waitFor(async () => (await textOf(page, ".code-btn")) === "60s", { what: "60s" });
  assert.deepEqual(host.callsOf("send_email_verify")[0].args, { email: EMAIL, apiBase: API_BASE });
  assert.equal(await notice(page), "notice ok: 验证码已发送。");
  assert.equal(await page.isDisabled(".code-btn"), true);
  await page.evaluate(() => document.querySelector(".code-btn").click()); // disabled: no click event
  await page.evaluate(() => document.querySelector('[data-act="send-code"]').dispatchEvent(new MouseEvent("click", { bubbles: true })));
  await clock.runFor(1000);
  assert.equal(await textOf(page, ".code-btn"), "59s");
  await clock.runFor(58000);
  assert.equal(await textOf(page, ".code-btn"), "1s");
  await clock.runFor(1000);
  assert.equal(await textOf(page, ".code-btn"), "获取验证码");
  assert.equal(await page.isDisabled(".code-btn"), false);
  assert.equal(host.callsOf("send_email_verify").length, 1);

  await fill(page, { registerCode: " 123456 ", registerPassword: " pw", registerConfirm: " pw" });
  await page.click("#register-form button[type=submit]");
  await homeShown(page);
  assert.deepEqual(host.callsOf("register")[0].args, {
    email: EMAIL,
    password: " pw",
    confirmPassword: " pw",
    emailCode: "123456",
    inviteCode: "",
    apiBase: API_BASE,
  });
});

test("a failed code request starts no countdown", async (t) => {
  const host = signedOutHost({ send_email_verify: { ok: false, message: "验证码发送失败。频率过高" } });
  const { page } = await openPage(t, { host, hash: "forget" });
  await signInShown(page, "forget-form");
  await fill(page, { forgetEmail: EMAIL });
  await page.click('[data-act="send-code"]');
  await host.take("send_email_verify");
  await waitFor(async () => (await notice(page)) === "notice error: 验证码发送失败。频率过高", { what: "the failure" });
  assert.equal(await textOf(page, ".code-btn"), "获取验证码");
  assert.equal(await page.isDisabled(".code-btn"), false);
});

test("password reset: success returns to sign-in with the e-mail filled; failure keeps the form", async (t) => {
  const replies = [{ ok: false, message: "" }, { ok: true, message: "" }];
  const host = signedOutHost({ forget: () => replies.shift() });
  const { page } = await openPage(t, { host, hash: "forget" });
  await signInShown(page, "forget-form");
  await fill(page, { forgetEmail: EMAIL, forgetCode: "42", forgetPassword: "new", forgetConfirm: "new" });
  await page.click("#forget-form button[type=submit]");
  await waitFor(async () => (await notice(page)) === "notice error: 重置失败。", { what: "the failure" });
  assert.equal(await page.inputValue('input[name="forgetPassword"]'), "new");

  await page.click("#forget-form button[type=submit]");
  await signInShown(page, "login-form");
  assert.deepEqual(host.callsOf("forget")[1].args, {
    email: EMAIL,
    password: "new",
    confirmPassword: "new",
    emailCode: "42",
    apiBase: API_BASE,
  });
  assert.equal(await page.inputValue('input[name="email"]'), EMAIL);
  assert.equal(await notice(page), "notice ok: 密码已重置。请用新密码登录。");
  await page.click('[data-act="to-forget"]');
  assert.equal(await page.inputValue('input[name="forgetPassword"]'), "");
});

test("switching pages carries the typed e-mail only into an empty field", async (t) => {
  const host = signedOutHost();
  const { page } = await openPage(t, { host });
  await signInShown(page);
  await fill(page, { email: "a@x.test" });
  await page.click('[data-act="to-register"]');
  assert.equal(await page.inputValue('input[name="registerEmail"]'), "a@x.test");
  await fill(page, { registerEmail: "b@x.test" });
  await page.click('[data-act="to-login"]');
  assert.equal(await page.inputValue('input[name="email"]'), "a@x.test");
  await fill(page, { email: "" });
  await page.click('[data-act="to-register"]');
  await page.click('[data-act="to-login"]');
  assert.equal(await page.inputValue('input[name="email"]'), "b@x.test");
  await page.click('[data-act="to-forget"]');
  assert.equal(await page.inputValue('input[name="forgetEmail"]'), "b@x.test");
});

test("a rejected login ends the busy state and calls nothing more", async (t) => {
  const host = signedOutHost({ login: rejection("task failed") });
  const { page } = await openPage(t, { host });
  await signInShown(page);
  await fill(page, { email: EMAIL, password: "pw" });
  await page.click("#login-form button[type=submit]");
  await host.take("login");
  await waitFor(async () => !(await page.isDisabled("#login-form button[type=submit]")), { what: "busy cleared" });
  assert.equal(host.callsOf("load_nodes").length, 0);
  assert.equal(await page.inputValue('input[name="password"]'), "pw");
});
