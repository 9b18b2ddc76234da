// Replies of the desktop program as the page tests use them, and the usual starting points.
import { FakeHost, HOLD } from "./fake_host.js";
import { waitFor } from "./browser.js";

export const API_BASE = "http://127.0.0.1:9/api/v1";
export const EMAIL = "demo@vorlanix.test";

export function prefsReply(loggedIn, email = loggedIn ? EMAIL : "") {
  return { apiBase: API_BASE, loggedIn, email };
}

export function homeReply(overrides = {}) {
  return {
    ok: true,
    relogin: false,
    message: "",
    email: EMAIL,
    plan: "标准版",
    traffic: "上行 1.00 GiB · 下行 3.00 GiB · 已用 4.00 GiB / 总量 100.00 GiB",
    expires: "2026-01-31 00:00 UTC",
    resetDay: "",
    apiBase: API_BASE,
    kernel: "未连接。",
    ...overrides,
  };
}

export const NODES = [
  { id: "n1", name: "东京 01", tag: "", region: "jp" },
  { id: "n2", name: "新加坡 01", tag: "", region: "sg" },
  { id: "n3", name: "未知地区", tag: "", region: "zz" },
];

export function nodesReply(nodes = NODES) {
  return { ok: true, relogin: false, message: "", nodes };
}

export function kernelStatus(phase, overrides = {}) {
  const on = phase === "on";
  return {
    ok: true,
    relogin: false,
    phase,
    message: on ? "已连接（规则模式）。" : "已断开。",
    uploadBps: on ? 2048 : 0,
    downloadBps: on ? 4096 : 0,
    uploadTotal: on ? 10240 : 0,
    downloadTotal: on ? 20480 : 0,
    connectedAtMs: on ? Date.parse("2025-03-01T10:00:00+08:00") : 0,
    proxyConnections: on ? 3 : null,
    directConnections: on ? 1 : null,
    memoryBytes: on ? 25 * 1048576 : null,
    dnsMode: on ? "fake-ip" : "",
    ...overrides,
  };
}

export function plansReply(plans) {
  return { ok: true, relogin: false, message: "", plans };
}

export function noticesReply({ items = [], dismissed = [], snoozes = [], modalId = null } = {}) {
  return { ok: true, items, dismissed, snoozes, bannerId: null, modalId };
}

// A host that answers start-up: the race fails quietly (no base), the rest as given.
export function signedOutHost(handlers = {}) {
  return new FakeHost({
    load_prefs: prefsReply(false),
    select_api_base: { ok: true, message: "", apiBase: API_BASE },
    load_local_profile: { email: "", nickname: "", avatarDataUrl: "" },
    load_connection_log: [],
    load_nodes: nodesReply(),
    load_plans: plansReply([]),
    load_notices: noticesReply(),
    ...handlers,
  });
}

export function signedInHost(handlers = {}) {
  return signedOutHost({
    load_prefs: prefsReply(true),
    refresh_home: homeReply(),
    ...handlers,
  });
}

export { HOLD };

// The start-up of a signed-in page has settled on the home screen.
export async function homeShown(page) {
  await waitFor(() => page.evaluate(() => !!document.querySelector('.app[data-screen="home"] [data-kernel-title]')), {
    what: "the home screen",
  });
}

export async function signInShown(page, form = "login-form") {
  await waitFor(() => page.evaluate((id) => !!document.getElementById(id), form), { what: `form ${form}` });
}
