// Benchmark (not a test): one full render of the home screen with 2,000 nodes loaded, median in
// Chromium; and, for comparison, the node list screen with its 2,000 rows.
//   cd ui && npm run bench
// The last line is for scripts/bench: "ROW home_render ms MEDIAN MIN MAX - - -".
import { launch } from "../support/browser.js";
import { startServer } from "../support/server.js";
import { FakeHost } from "../support/fake_host.js";
import { homeReply, kernelStatus, nodesReply, prefsReply } from "../support/scenario.js";

const REGIONS = ["jp", "sg", "us", "hk", "tw", "de", "gb", "zz"];
const nodes = Array.from({ length: 2000 }, (_, i) => ({
  id: `node-${i}`,
  name: `${["东京", "新加坡", "洛杉矶", "香港"][i % 4]} ${String(i).padStart(4, "0")} <高速>`,
  tag: "",
  region: REGIONS[i % REGIONS.length],
}));

const host = new FakeHost({
  load_prefs: prefsReply(true),
  select_api_base: { ok: true, message: "", apiBase: prefsReply(true).apiBase },
  refresh_home: homeReply(),
  load_nodes: nodesReply(nodes),
  connect_kernel: kernelStatus("on"),
  probe_exits: { direct: "1.2.3.4", proxy: "5.6.7.8" },
  kernel_status: kernelStatus("on"),
});

const server = await startServer();
const { context, close } = await launch();
try {
  await host.attach(context);
  const page = context.pages()[0] || (await context.newPage());
  await page.goto(`${server.url}/index.html`);
  await page.waitForSelector(".app[data-screen=home] .node-card");
  await page.click('[data-act="power"]');
  await page.waitForFunction(() => document.querySelector("[data-kernel-title]")?.textContent === "已连接");
  const result = await page.evaluate(() => {
    const spread = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return { median: s[Math.floor(s.length / 2)], min: s[0], max: s[s.length - 1] };
    };
    const run = (n, step, before = () => {}) => {
      const script = [];
      const withLayout = [];
      for (let i = 0; i < n; i++) {
        before();
        void document.body.offsetHeight;
        const t0 = performance.now();
        step();
        const t1 = performance.now();
        void document.body.offsetHeight; // style and layout of the new markup
        const t2 = performance.now();
        script.push(t1 - t0);
        withLayout.push(t2 - t0);
      }
      const render = spread(script);
      return { render: render.median, renderMin: render.min, renderMax: render.max, renderAndLayout: spread(withLayout).median };
    };
    const click = (selector) => document.querySelector(selector).click();
    // Warm up, then measure: the advanced toggle re-renders home in place.
    run(20, () => click('[data-act="advanced"]'));
    const home = run(101, () => click('[data-act="advanced"]'));
    const list = run(
      31,
      () => click('[data-act="open-nodes"]'),
      () => document.querySelector('[data-act="back"][data-to="home"]')?.click(),
    );
    return { home, list, nodes: document.querySelectorAll(".node-row").length };
  });
  const ms = (x) => `${x.toFixed(2)} ms`;
  console.log(`home screen, 2000 nodes: render ${ms(result.home.render)} (with style and layout ${ms(result.home.renderAndLayout)}), median of 101; goal <= 8 ms`);
  console.log(`node list, ${result.nodes} rows: render ${ms(result.list.render)} (with style and layout ${ms(result.list.renderAndLayout)}), median of 31`);
  const h = result.home;
  console.log(`ROW home_render ms ${h.render.toFixed(3)} ${h.renderMin.toFixed(3)} ${h.renderMax.toFixed(3)} - - -`);
} finally {
  await close();
  await server.close();
}
