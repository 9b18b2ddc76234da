// The tab 我的: display name, masked account and avatar from the local profile of this account
// only, the nickname dialog, the avatar drawn to a 256 by 256 JPEG on a canvas, About with the
// update check and its dialog, web pages, and the TUN removal row with its guard.
import test from "node:test";
import assert from "node:assert/strict";
import { openPage, waitFor, textOf } from "./support/browser.js";
import { HOLD, rejection } from "./support/fake_host.js";
import { EMAIL, homeReply, homeShown, prefsReply, signedInHost } from "./support/scenario.js";

const MAC_UA = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)";

async function openSettings(t, handlers, options = {}) {
  const host = signedInHost(handlers);
  const env = await openPage(t, { host, ...options });
  await homeShown(env.page);
  await env.page.click('.tabbar [data-tab="me"]');
  await env.page.waitForSelector('[data-act="set"][data-key="nick"]');
  return env;
}

const value = (page, key) => page.$eval(`[data-act="set"][data-key="${key}"] .val`, (e) => e.textContent);

test("names and masks: the profile counts only for its own account", async (t) => {
  const rows = [
    { name: "own profile with a nickname", email: EMAIL, profile: { email: EMAIL, nickname: "  小明 ", avatarDataUrl: "" }, display: "小明", masked: "de***@vorlanix.test" },
    { name: "another account's profile", email: EMAIL, profile: { email: "x@y.z", nickname: "别人", avatarDataUrl: "data:image/png;base64,AAAA" }, display: "demo", masked: "de***@vorlanix.test", avatar: "/avatar-default.png" },
    { name: "one-character local part", email: "a@b.c", profile: { email: "", nickname: "", avatarDataUrl: "" }, display: "a", masked: "a***@b.c" },
    { name: "two-character local part", email: "ab@b.c", profile: { email: "", nickname: "", avatarDataUrl: "" }, display: "ab", masked: "a***@b.c" },
    { name: "six characters keep two", email: "abcdef@b.c", profile: { email: "", nickname: "", avatarDataUrl: "" }, display: "abcdef", masked: "ab***@b.c" },
    { name: "no @", email: "plain", profile: { email: "", nickname: "", avatarDataUrl: "" }, display: "plain", masked: "plain" },
    { name: "@ first", email: "@host", profile: { email: "", nickname: "", avatarDataUrl: "" }, display: "Unknown", masked: "@host" },
  ];
  for (const row of rows) {
    await t.test(row.name, async (st) => {
      const { page } = await openSettings(st, {
        load_prefs: prefsReply(true, row.email),
        refresh_home: homeReply({ email: row.email }),
        load_local_profile: row.profile,
      });
      await waitFor(async () => (await value(page, "nick")) === row.display, { what: row.display });
      assert.equal(await value(page, "account"), row.masked);
      if (row.avatar) assert.equal(await page.getAttribute(".avatar img", "src"), row.avatar);
    });
  }
});

test("the nickname dialog: saved, emptied back to the prefix, refused", async (t) => {
  const saves = [null, null, rejection("昵称最多 32 个字。")];
  const { page, host } = await openSettings(t, {
    load_local_profile: { email: EMAIL, nickname: "", avatarDataUrl: "data:image/jpeg;base64,/9j/" },
    save_local_profile: () => saves.shift(),
  });
  await page.click('[data-act="set"][data-key="nick"]');
  assert.equal(await page.inputValue('#nick-form input[name="nick"]'), "demo", "the prefix as the draft");
  await page.fill('#nick-form input[name="nick"]', "  阿明  ");
  await page.click('#nick-form button[type="submit"]');
  assert.deepEqual((await host.take("save_local_profile")).args, { email: EMAIL, nickname: "阿明", avatarDataUrl: "data:image/jpeg;base64,/9j/" });
  await waitFor(async () => (await textOf(page, "#notice")) === "昵称已保存在本机。", { what: "saved" });
  assert.equal(await value(page, "nick"), "阿明");

  await page.click('[data-act="set"][data-key="nick"]');
  await page.fill('#nick-form input[name="nick"]', "   ");
  await page.click('#nick-form button[type="submit"]');
  await waitFor(async () => (await textOf(page, "#notice")) === "已恢复为邮箱前缀。", { what: "emptied" });
  assert.equal(await value(page, "nick"), "demo");

  await page.click('[data-act="set"][data-key="nick"]');
  await page.fill('#nick-form input[name="nick"]', "长".repeat(32));
  await page.click('[data-act="nick-cancel"].btn');
  assert.equal(await page.$("#nick-form"), null);
  await page.click('[data-act="set"][data-key="nick"]');
  await page.fill('#nick-form input[name="nick"]', "新名字");
  await page.click('#nick-form button[type="submit"]');
  await waitFor(async () => (await textOf(page, "#notice")) === "昵称最多 32 个字。", { what: "refused" });
  assert.equal(await value(page, "nick"), "demo", "unchanged");
});

// A PNG of the given size: left half red, right half blue, a green stripe through the middle.
async function widePicture(page, width, height) {
  return page.evaluate(
    async ([w, h]) => {
      const c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      const ctx = c.getContext("2d");
      ctx.fillStyle = "#f00";
      ctx.fillRect(0, 0, w / 2, h);
      ctx.fillStyle = "#00f";
      ctx.fillRect(w / 2, 0, w / 2, h);
      ctx.fillStyle = "#0f0";
      ctx.fillRect(w / 2 - 2, 0, 4, h);
      const blob = await new Promise((r) => c.toBlob(r, "image/png"));
      return [...new Uint8Array(await blob.arrayBuffer())];
    },
    [width, height],
  );
}

test("the avatar: a wide photo becomes a 256 by 256 JPEG cut from its centre; the same file twice saves twice", async (t) => {
  const { page, host } = await openSettings(t, {
    load_local_profile: { email: EMAIL, nickname: "阿明", avatarDataUrl: "" },
    save_local_profile: null,
  });
  const bytes = Buffer.from(await widePicture(page, 1024, 256));
  const choose = () => page.setInputFiles("#avatar-file", { name: "wide.png", mimeType: "image/png", buffer: bytes });
  await choose();
  const saved = await host.take("save_local_profile");
  assert.equal(saved.args.nickname, "阿明");
  assert.match(saved.args.avatarDataUrl, /^data:image\/jpeg;base64,/);
  const picture = await page.evaluate(async (url) => {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = img.width;
    c.height = img.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(img, 0, 0);
    const px = (x, y) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)].map((v) => (v > 128 ? 1 : 0)).join("");
    return { w: img.width, h: img.height, left: px(10, 128), centre: px(128, 128), right: px(245, 128) };
  }, saved.args.avatarDataUrl);
  // 1024 wide at scale 1: the middle 256 columns, red then blue, the green stripe in the centre.
  assert.deepEqual(picture, { w: 256, h: 256, left: "100", centre: "010", right: "001" });
  await waitFor(async () => (await textOf(page, "#notice")) === "头像已保存在本机。", { what: "saved" });
  assert.equal(await page.getAttribute(".avatar.sm", "class"), "avatar avatar-mark custom sm");
  assert.equal(await value(page, "avatar"), "本地图片");
  await choose();
  await host.take("save_local_profile");

  await page.setInputFiles("#avatar-file", { name: "a.txt", mimeType: "text/plain", buffer: Buffer.from("x") });
  await waitFor(async () => (await textOf(page, "#notice")) === "请选择图片。", { what: "not a picture" });
  await page.setInputFiles("#avatar-file", { name: "broken.png", mimeType: "image/png", buffer: Buffer.from("not a png") });
  await waitFor(async () => (await textOf(page, "#notice")) === "无法读取图片。", { what: "unreadable" });
  assert.equal(host.callsOf("save_local_profile").length, 2);
});

test("About: the update check and its dialog, the web pages, and their failures", async (t) => {
  const updates = [
    { ok: true, message: "", current: "v0.2.1", latest: "", newer: true, downloadUrl: "" },
    rejection("网络错误"),
    { ok: true, message: "", current: "v0.2.1", latest: "0.3.0", newer: true, downloadUrl: "" },
  ];
  const opens = [rejection("无法用系统浏览器打开。no handler"), null, null];
  const { page, host } = await openSettings(t, { check_app_update: () => updates.shift(), open_https: () => opens.shift() });
  await page.click('[data-act="set"][data-key="about"]');
  assert.equal(await textOf(page, ".about .ver"), "v0.2.1");
  for (let i = 0; i < 2; i++) {
    await page.click('[data-act="check-update"]');
    await waitFor(async () => (await textOf(page, "#notice")) === "已是最新版本", { what: "up to date" });
  }
  assert.deepEqual(host.callsOf("check_app_update")[0].args, { current: "v0.2.1" });
  await page.click('[data-act="check-update"]');
  await waitFor(async () => (await textOf(page, ".modal-q")) === "发现新版本 0.3.0", { what: "the dialog" });
  assert.equal(await textOf(page, ".modal .hint"), "当前版本 v0.2.1");
  await page.click('[data-act="update-download"]');
  const first = await host.take("open_https");
  assert.match(first.args.url, /^https:\/\/[^/]+\/download\/$/);
  await waitFor(async () => (await textOf(page, "#notice")) === "无法用系统浏览器打开。no handler", { what: "the failure" });
  assert.ok(await page.$(".modal"), "the dialog stays");
  await page.click('[data-act="update-download"]');
  await host.take("open_https");
  await waitFor(async () => (await textOf(page, "#notice")) === "已打开下载页", { what: "opened" });
  assert.equal(await page.$(".modal"), null);
  await page.click('[data-act="open-privacy"]');
  assert.match((await host.take("open_https")).args.url, /^https:\/\/[^/]+\/privacy$/);
});

test("removing the TUN permission service: only on a Mac, the answer or error shown, a second tap ignored", async (t) => {
  await t.test("not a Mac", async (st) => {
    const { page } = await openSettings(st, {});
    assert.equal(await page.$('[data-key="tun-helper"]'), null);
  });
  await t.test("on a Mac", async (st) => {
    const { page, host } = await openSettings(st, { uninstall_tun_helper: () => HOLD }, { userAgent: MAC_UA });
    await page.click('[data-key="tun-helper"]');
    const first = await host.take("uninstall_tun_helper");
    assert.deepEqual(first.args, {});
    assert.equal(await page.getAttribute('[data-key="tun-helper"]', "aria-busy"), "true");
    // Marked busy for assistive technology, the row still takes taps: they must do nothing.
    await page.click('[data-key="tun-helper"]', { force: true });
    await page.click('[data-key="tun-helper"]', { force: true });
    assert.equal(host.callsOf("uninstall_tun_helper").length, 1, "no second prompt while the first runs");
    first.resolve("已移除 TUN 权限服务。");
    await waitFor(async () => (await textOf(page, "#notice")) === "已移除 TUN 权限服务。", { what: "removed" });
    assert.equal(await page.getAttribute("#notice", "class"), "notice ok");
    host.on("uninstall_tun_helper", rejection("没有获得管理员权限，TUN 权限服务没有移除。"));
    await page.click('[data-key="tun-helper"]');
    await waitFor(async () => (await textOf(page, "#notice")) === "没有获得管理员权限，TUN 权限服务没有移除。", { what: "refused" });
    assert.equal(await page.getAttribute("#notice", "class"), "notice error");
  });
});

test("the other rows and the menu screen", async (t) => {
  const { page } = await openSettings(t, { load_local_profile: { email: EMAIL, nickname: "", avatarDataUrl: "" } });
  await page.click('[data-act="set"][data-key="account"]');
  assert.equal(await textOf(page, "#notice"), `账号 ${EMAIL}`);
  await page.click('[data-act="set"][data-key="password"]');
  assert.equal(await textOf(page, "#notice"), "请退出后，在登录页使用忘记密码。");
  await page.click('[data-act="back"][data-to="me"]');
  assert.equal(await textOf(page, ".me-name"), "demo");
  assert.equal(await textOf(page, ".chip-wrap .text-chip"), "标准版");
  assert.deepEqual(await page.$$eval(".menu .menu-row", (r) => r.map((e) => e.textContent)), ["公告", "账号设置", "订单", "工单", "邀请返佣", "关于", "退出登录"]);
  await page.click(".chip-wrap .text-chip");
  assert.equal(await page.getAttribute(".app", "data-screen"), "sub");
});
