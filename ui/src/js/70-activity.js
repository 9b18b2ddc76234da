// The activity tab (screen dyn): the connection log kept by the desktop program, with its clear
// dialog, and the traffic of the last seven local days from the service.

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

function formatBytes(value) {
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0) return "Unknown";
  let n = value;
  let unit = 0;
  while (n >= 1024 && unit < BYTE_UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  const digits = unit === 0 || n >= 10 ? 0 : 1;
  return `${n.toFixed(digits)} ${BYTE_UNITS[unit]}`;
}

const LOG_BADGES = { ok: ["ok", "OK"], error: ["error", "ERR"] };

function logRows() {
  if (!uiState.connReady) return html`<div class="dyn-empty"><p>正在读取连接日志。</p></div>`;
  if (uiState.connError) return html`<div class="dyn-empty"><p>${uiState.connError}</p></div>`;
  if (uiState.connEvents.length === 0) {
    return html`<div class="dyn-empty"><p>暂无连接日志</p><p class="muted">连接或断开后，记录会出现在这里。</p></div>`;
  }
  const rows = uiState.connEvents.map((e) => {
    const [cls, label] = LOG_BADGES[e.level] || ["info", "INFO"];
    const at = isMoment(e.atMs) ? localClock(e.atMs) : "Unknown";
    return html`<div class="dyn-log"><span class="dyn-time">${at}</span><span class="log-badge ${cls}">${label}</span><span class="dyn-msg">${textOf(e.message)}</span></div>`;
  });
  return html`<div class="dyn-tools"><button type="button" class="text-chip" data-act="conn-clear-ask">清理日志</button></div><div class="card list-card dyn-card">${rows}</div>`;
}

function trafficSummary() {
  if (uiState.trafficRawCount === null) return "";
  const earliest = uiState.trafficEarliest;
  const latest = uiState.trafficLatest;
  const range = earliest !== null && latest !== null ? `${localDay(earliest * 1000)}–${localDay(latest * 1000)}` : "无日期";
  const paging = uiState.trafficPaged ? `分页 total ${uiState.trafficTotal === null ? "Unknown" : uiState.trafficTotal}` : "无分页";
  return html`<p class="dyn-dump">接口 ${uiState.trafficRawCount} 条（${range}，${paging}），界面 ${uiState.trafficRows.length} 行</p>`;
}

function trafficRowsMarkup() {
  if (!uiState.trafficReady) return html`<div class="dyn-empty"><p>正在读取流量记录。</p></div>`;
  if (uiState.trafficError) return html`<div class="dyn-empty"><p>${uiState.trafficError}</p><p class="muted">暂不可用</p></div>`;
  if (uiState.trafficRows.length === 0) {
    return html`<div class="dyn-empty"><p>暂无流量记录</p><p class="muted">最近 7 天没有流量统计。</p></div>`;
  }
  const rows = uiState.trafficRows.filter(isObject).map((r) => {
    const day = isMoment(r.recordAt) ? localDay(r.recordAt * 1000) : "Unknown";
    return html`<div class="dyn-traffic"><div><p class="dyn-day">${day}</p></div><div class="dyn-bytes"><p class="up">↑ ${formatBytes(r.uploadBytes)}</p><p class="down">↓ ${formatBytes(r.downloadBytes)}</p></div></div>`;
  });
  return html`<div class="card list-card dyn-card">${rows}</div>${trafficSummary()}`;
}

function dynBody() {
  const tab = (seg, label) => {
    const on = uiState.dynSegment === seg;
    return html`<button type="button" class="${on ? "on" : ""}" data-act="dyn" data-seg="${seg}" role="tab" aria-selected="${on ? "true" : "false"}">${label}</button>`;
  };
  return html`<div class="stack">${noticeLine()}<h2 class="page-title">动态</h2><div class="seg" role="tablist" aria-label="动态">${tab("logs", "连接日志")}${tab("traffic", "流量记录")}</div>${uiState.dynSegment === "traffic" ? trafficRowsMarkup() : logRows()}</div>`;
}

defineScreen("dyn", { body: dynBody });

function clearLogDialog() {
  if (!uiState.connClearOpen) return "";
  return html`<div class="modal-back" data-act="conn-clear-cancel"><div class="modal" data-act="stop" role="dialog" aria-modal="true" aria-labelledby="conn-clear-q"><p class="modal-q" id="conn-clear-q">清空本机连接日志？</p><div class="modal-actions"><button type="button" class="btn ghost" data-act="conn-clear-cancel">取消</button><button type="button" class="btn" data-act="conn-clear">清空</button></div></div></div>`;
}
// Below the popup notice, as the page stacks its overlays.
overlays.splice(overlays.indexOf(noticePopup), 0, clearLogDialog);

function renderIfOnLogs() {
  if (uiState.screen === "dyn" && uiState.dynSegment === "logs") render();
}

async function loadConnLog() {
  if (!hostAvailable()) {
    uiState.connEvents = [];
    uiState.connReady = true;
    uiState.connError = "请在 Vorlanix 客户端中查看连接日志。";
    renderIfOnLogs();
    return;
  }
  try {
    const reply = await callHost("load_connection_log");
    uiState.connEvents = Array.isArray(reply) ? reply.filter(isObject) : [];
    uiState.connError = "";
  } catch (err) {
    uiState.connEvents = [];
    uiState.connError = errorText(err);
  }
  uiState.connReady = true;
  renderIfOnLogs();
}

actions.dyn = (el) => {
  uiState.dynSegment = el.getAttribute("data-seg") === "traffic" ? "traffic" : "logs";
  if (uiState.dynSegment === "traffic") restoreListCache("dyn");
  render();
  if (uiState.dynSegment === "traffic") loadListView("traffic", "open");
  else loadConnLog();
};

actions["conn-clear-ask"] = () => {
  uiState.connClearOpen = true;
  render();
};

actions["conn-clear-cancel"] = () => {
  uiState.connClearOpen = false;
  render();
};

actions["conn-clear"] = async () => {
  if (!hostAvailable()) {
    uiState.connClearOpen = false;
    setNotice("请在 Vorlanix 客户端中清理连接日志。", "idle");
    render();
    return;
  }
  try {
    await callHost("clear_connection_log");
  } catch (err) {
    uiState.connClearOpen = false;
    setNotice(errorText(err), "error");
    render();
    return;
  }
  uiState.connEvents = [];
  uiState.connReady = true;
  uiState.connError = "";
  uiState.connClearOpen = false;
  setNotice("连接日志已清空。", "ok");
  render();
};
