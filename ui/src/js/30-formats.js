// Texts of the connection panel and the plan card: rates, totals, memory, uptime, "ago", the
// plan's usage and expiry.

function finiteOr(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

function formatRate(bps) {
  const b = finiteOr(bps, 0);
  if (b < 1024) return `${Math.max(0, Math.round(b))} B/s`;
  const scaled = (v, unit) => `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${unit}`;
  if (b < 1048576) return scaled(b / 1024, "KB/s");
  return scaled(b / 1048576, "MB/s");
}

function formatTotal(bytes) {
  const b = finiteOr(bytes, 0);
  if (b <= 0) return "0 B";
  if (b < 1024) return `${Math.round(b)} B`;
  if (b < 1048576) return `${(b / 1024).toFixed(1)} KB`;
  if (b < 1073741824) return `${(b / 1048576).toFixed(1)} MB`;
  return `${(b / 1073741824).toFixed(2)} GB`;
}

function formatMemory(bytes) {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "未知";
  const mb = bytes / 1048576;
  if (mb >= 10) return `${Math.round(mb)} MB`;
  if (mb >= 0.1) return `${mb.toFixed(1)} MB`;
  if (bytes > 0) return "<0.1 MB";
  return "0 MB";
}

function formatUptime(connectedAt, now) {
  const secs = Math.max(0, Math.floor((now - connectedAt) / 1000));
  const pad = (n) => String(n).padStart(2, "0");
  return `${pad(Math.floor(secs / 3600))}:${pad(Math.floor((secs % 3600) / 60))}:${pad(secs % 60)}`;
}

function agoText(at, now) {
  if (typeof at !== "number") return "尚未更新";
  const secs = Math.max(0, Math.floor((now - at) / 1000));
  if (secs < 5) return "刚刚更新";
  if (secs < 60) return `${secs}秒前更新`;
  if (secs < 3600) return `${Math.floor(secs / 60)}分钟前更新`;
  return `${Math.floor(secs / 3600)}小时前更新`;
}

function planText(plan) {
  return plan === "" || plan === "Unknown" ? "未知" : plan;
}

const USAGE_FORM = /^上行 (.*) · 下行 (.*) · 已用 (.*) \/ 总量 (.*)$/;
const SIZE_FORM = /^(\d+(?:\.\d+)?)\s*(B|KiB|MiB|GiB|TiB)$/;
const SIZE_FACTORS = { B: 1, KiB: 1024, MiB: 1024 ** 2, GiB: 1024 ** 3, TiB: 1024 ** 4 };

function shortUnits(text) {
  return text.replace(/([KMGT])iB/g, "$1B");
}

function parseSize(text) {
  const m = SIZE_FORM.exec(text);
  return m ? Number(m[1]) * SIZE_FACTORS[m[2]] : null;
}

// { used, total, ratio } of a traffic text of the account reply.
function planUsage(traffic) {
  const m = USAGE_FORM.exec(traffic);
  if (!m) return { used: "—", total: "—", ratio: 0 };
  const used = parseSize(m[3]);
  const total = parseSize(m[4]);
  const ratio = used === null || total === null || total === 0 ? 0 : Math.min(1, used / total);
  return { used: shortUnits(m[3]), total: shortUnits(m[4]), ratio };
}

// The fill's percentage rides in data-fill; fillMeters sets its width and background size after
// the render, since the page's policy refuses style attributes in markup.
function usageBar(ratio) {
  const pct = Math.min(100, Math.max(0, ratio * 100));
  return html`<div class="bar" role="meter" aria-label="已用流量" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(pct)}"><i data-fill="${pct.toFixed(2)}"></i></div>`;
}

function fillMeters(root) {
  for (const fill of root.querySelectorAll("i[data-fill]")) {
    const pct = Number(fill.dataset.fill);
    fill.style.width = `${pct.toFixed(2)}%`;
    fill.style.backgroundSize = `${pct <= 0.5 ? "100%" : `${(10000 / pct).toFixed(2)}%`} 100%`;
  }
}

function expiryText(expires) {
  if (expires === "" || expires === "Unknown") return "未知";
  if (expires === "未设置") return expires;
  const m = /^\d{4}-\d{2}-\d{2}/.exec(expires);
  return m ? m[0] : expires;
}
