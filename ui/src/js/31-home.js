// The home screen: status and power button, the chosen node, modes, live rates, the plan card
// and the advanced panel; and the patches that keep it current without a rebuild.

function statusTitle() {
  switch (uiState.kernelPhase) {
    case "connecting":
      return "连接中";
    case "on":
      return "已连接";
    case "failed":
      return "连接失败";
    default:
      return "未连接";
  }
}

function statusDetail() {
  const phase = uiState.kernelPhase;
  if (phase === "on" && uiState.connectedAt !== null) {
    return `已运行 ${formatUptime(uiState.connectedAt, Date.now())}`;
  }
  if (phase === "connecting") return "启动中";
  if (phase === "failed") return uiState.kernelMessage.trim() || "启动失败";
  return "未运行";
}

function connectionHint() {
  const message = uiState.kernelMessage.trim();
  if (message.startsWith("已连接")) return message;
  if (uiState.noticeKind === "ok" && uiState.notice.startsWith("已连接")) return uiState.notice;
  return "已连接。";
}

function powerClass() {
  if (uiState.kernelPhase === "on") return "power on";
  if (uiState.kernelPhase === "connecting") return "power connecting";
  return "power";
}

function powerLabel() {
  return uiState.kernelPhase === "on" ? "断开" : "连接";
}

function selectedNode() {
  return uiState.nodes.find((n) => n.id === uiState.selectedNodeId) || null;
}

const ADVANCED_CELLS = [
  ["代理连接", "proxy"],
  ["直连连接", "direct"],
  ["内存", "memory"],
  ["DNS", "dns"],
  ["国内出口", "cn"],
  ["境外出口", "abroad"],
];

function countText(value) {
  return typeof value === "number" && Number.isFinite(value) ? String(value) : "未知";
}

function advancedValue(key) {
  switch (key) {
    case "proxy":
      return countText(uiState.proxyConnections);
    case "direct":
      return countText(uiState.directConnections);
    case "memory":
      return formatMemory(uiState.memoryBytes);
    case "dns":
      return uiState.dnsMode.trim() || "未知";
    case "cn":
      return uiState.directExit.trim() || "未知";
    default:
      return uiState.proxyExit.trim() || "未知";
  }
}

function advancedCard() {
  const open = uiState.advancedOpen;
  const cells = ADVANCED_CELLS.map(([label, key]) => {
    const exit = key === "cn" || key === "abroad";
    const value = advancedValue(key);
    return html`<div class="adv-cell${exit ? " exit" : ""}"><div class="k">${label}</div><div class="v" data-adv="${key}"${attrIf(exit, "title", value)}>${value}</div></div>`;
  });
  return html`<section class="card adv"><button type="button" class="adv-toggle" data-act="advanced" aria-expanded="${open ? "true" : "false"}"><span>高级信息</span>${icon("chevron", { size: 18 })}</button>${open ? html`<div class="adv-grid">${cells}</div>` : ""}</section>`;
}

function nodeCard() {
  const node = selectedNode();
  const name = node ? node.name : "自动选择";
  const mark = node ? flagImage(node.region) : html`<span class="spark">${icon("sparkle", { size: 18 })}</span>`;
  const lat = node
    ? html`<span class="lat" data-delay-for="${node.id}">${delayLabel(uiState.delays[node.id])}</span>`
    : html`<span class="lat">未测</span>`;
  return html`<button type="button" class="card node-card" data-act="open-nodes">${mark}<span class="grow"><span class="name">${name}</span><span class="sub">节点选择 &gt; ${name}</span></span>${lat}</button>${uiState.nodesError ? html`<p class="note error">${uiState.nodesError}</p>` : ""}`;
}

function modeButtons() {
  const buttons = MODES.map((mode) => {
    const on = uiState.mode === mode;
    return html`<button type="button" class="${on ? "on" : ""}" data-act="mode" data-mode="${mode}"${attrIf(on, "aria-pressed", "true")}>${MODE_LABELS[mode]}</button>`;
  });
  return html`<div class="modes" role="group" aria-label="代理模式">${buttons}</div>`;
}

function isHot(bps) {
  return typeof bps === "number" && Number.isFinite(bps) && bps > 1048576;
}

function speedCards() {
  return html`<div class="speeds"><section class="card speed"><div class="speed-k"><span class="up">↑</span> 上传</div><div class="speed-n${isHot(uiState.uploadBps) ? " hot" : ""}" data-upload>${uiState.uploadRate}</div><div class="speed-s" data-upload-total>会话 ${uiState.uploadTotal}</div></section><section class="card speed down"><div class="speed-k"><span class="down">↓</span> 下载</div><div class="speed-n${isHot(uiState.downloadBps) ? " hot" : ""}" data-download>${uiState.downloadRate}</div><div class="speed-s" data-download-total>会话 ${uiState.downloadTotal}</div></section></div>`;
}

function planCard() {
  const plan = planText(uiState.plan);
  const name = plan === "无套餐" || plan === "未知" ? plan : `Vorlanix · ${plan}`;
  const usage = planUsage(uiState.traffic);
  return html`<section class="card plan"><div class="plan-name">${name}</div><div class="plan-usage">${usage.used} / ${usage.total}</div>${usageBar(usage.ratio)}<div class="plan-foot"><span>到期 ${expiryText(uiState.expires)}</span><span data-ago>${agoText(uiState.refreshedAt, Date.now())}</span></div></section>`;
}

function homeNoticeLine() {
  if (uiState.kernelPhase !== "on") return noticeLine();
  const notice = uiState.notice.trim();
  const hidden = notice === connectionHint() || (uiState.noticeKind === "ok" && notice.startsWith("已连接"));
  return hidden ? "" : noticeLine();
}

function homeBody() {
  const on = uiState.kernelPhase === "on";
  return html`<div class="stack">${homeNoticeLine()}${noticeBanner()}<section class="status-row"><div class="status-text"><h2 data-kernel-title>${statusTitle()}</h2><p data-kernel-detail>${statusDetail()}</p></div><button type="button" class="${powerClass()}" data-act="power" aria-label="${powerLabel()}">${icon("power", { size: 28, stroke: 2.1 })}</button></section>${on ? html`<p class="conn-hint">${connectionHint()}</p>` : ""}${nodeCard()}${modeButtons()}${speedCards()}${planCard()}${advancedCard()}</div>`;
}

defineScreen("home", { body: homeBody });

// --- In-place patches ---------------------------------------------------------------------------

function patchText(selector, text) {
  const el = document.querySelector(selector);
  if (el) el.textContent = text;
  return el;
}

function patchAdvancedCells() {
  for (const [, key] of ADVANCED_CELLS) {
    const el = document.querySelector(`[data-adv="${key}"]`);
    if (!el) continue;
    const value = advancedValue(key);
    el.textContent = value;
    if (key === "cn" || key === "abroad") el.title = value;
  }
}

function patchKernelPanel() {
  patchText("[data-kernel-title]", statusTitle());
  patchText("[data-kernel-detail]", statusDetail());
  const up = patchText("[data-upload]", uiState.uploadRate);
  if (up) up.classList.toggle("hot", isHot(uiState.uploadBps));
  const down = patchText("[data-download]", uiState.downloadRate);
  if (down) down.classList.toggle("hot", isHot(uiState.downloadBps));
  patchText("[data-upload-total]", `会话 ${uiState.uploadTotal}`);
  patchText("[data-download-total]", `会话 ${uiState.downloadTotal}`);
  const power = document.querySelector(".power");
  if (power) {
    const pulsing = power.classList.contains("pulse");
    power.className = powerClass() + (pulsing ? " pulse" : "");
    power.setAttribute("aria-label", powerLabel());
  }
  patchAdvancedCells();
}

actions.advanced = () => {
  uiState.advancedOpen = !uiState.advancedOpen;
  render();
};

actions["open-nodes"] = () => openScreen("nodes");
