// One page of the front end per test: Debian's Chromium through playwright-core with a fresh
// profile, the asset table served locally, the fake host installed at document start, the time
// zone and locale pinned, and optionally Playwright's clock. Nothing is downloaded.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { startServer } from "./server.js";

export const CHROMIUM = process.env.VORLA_CHROMIUM || "/usr/bin/chromium";

const FLAGS = [
  "--headless",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const POLICY_BINDING = "__vorlaPolicyRefused";
const POLICY_SCRIPT = `document.addEventListener("securitypolicyviolation", (e) => {
  window[${JSON.stringify(POLICY_BINDING)}]({ directive: e.effectiveDirective, blocked: e.blockedURI, sample: e.sample });
});`;

const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

export async function launch({ viewport = { width: 414, height: 860 }, userAgent } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vorla-ui-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    // The sandbox needs an unprivileged user; only root runs without it.
    chromiumSandbox: !isRoot,
    args: FLAGS,
    timezoneId: "Asia/Shanghai",
    locale: "zh-CN",
    viewport,
    ...(userAgent ? { userAgent } : {}),
    // No animations: a control is clicked where it stands, and the tests do not wait on motion.
    reducedMotion: "reduce",
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// Opens the page for test t. options: host (a FakeHost, or null for a page without the bridge),
// clock (a time at which Playwright's clock is installed and stands), hash (the address fragment), storage
// (local-storage entries set before the page's script runs), viewport, userAgent.
export async function openPage(t, { host = null, clock = null, hash = "", storage = null, viewport, userAgent } = {}) {
  const server = await startServer();
  const { context, close } = await launch({ viewport, userAgent });
  const errors = [];
  t.after(async () => {
    await close();
    await server.close();
  });
  if (host) await host.attach(context);
  if (storage) {
    await context.addInitScript((entries) => {
      if (sessionStorage.getItem("vorla-test-seeded")) return;
      sessionStorage.setItem("vorla-test-seeded", "1");
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, storage);
  }
  if (clock !== null) {
    // The clock stands still from the given time on; only runFor and its kin move it.
    const at = new Date(clock).getTime();
    await context.clock.install({ time: at - 1000 });
    await context.clock.pauseAt(at);
  }
  // What the page's Content-Security-Policy refused (the server sends the program's policy).
  const refused = [];
  await context.exposeBinding(POLICY_BINDING, (_source, report) => refused.push(report));
  await context.addInitScript(POLICY_SCRIPT);
  const page = context.pages()[0] || (await context.newPage());
  page.on("pageerror", (err) => errors.push(String(err && err.stack ? err.stack : err)));
  await page.goto(`${server.url}/index.html${hash ? `#${hash}` : ""}`);
  const env = {
    page,
    context,
    host,
    clock: context.clock,
    url: server.url,
    // The policy's refusals so far, taken (a test that provokes them takes them before the end).
    takeRefusals() {
      return refused.splice(0);
    },
    // The page threw nothing, its policy refused nothing, and every call matched the command table.
    assertClean() {
      assert.deepEqual(errors, [], "errors thrown in the page");
      assert.deepEqual(refused, [], "what the page's Content-Security-Policy refused");
      if (host) assert.deepEqual(host.violations, [], "calls that do not match the command table");
    },
  };
  t.after(() => env.assertClean());
  return env;
}

// Polls fn (real time) until it returns a truthy value; returns that value.
export async function waitFor(fn, { timeout = 5000, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Text of the first element matching selector, or null.
export function textOf(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? el.textContent : null;
  }, selector);
}
