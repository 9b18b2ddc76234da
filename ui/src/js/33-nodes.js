// The subscription's nodes: the list screen, the node choice, delay tests (at most four in
// flight) and loading the list.

function flagImage(region) {
  const code = typeof region === "string" && FLAG_CODES.has(region) ? region : "other";
  return html`<img class="flag-disc" src="/flags/${code}.svg" width="40" height="40" alt="" draggable="false">`;
}

function delayLabel(result) {
  if (!result) return "未测";
  if (result.phase === "testing") return "测试中";
  if (result.phase === "ok" && result.ms > 0) return `${result.ms} ms`;
  if (result.message === "超时。") return "超时";
  return "失败";
}

function delayTitle(result) {
  if (result && !isBlank(result.message)) return result.message;
  return uiState.kernelPhase === "on" ? "测这个节点" : "请先连接后再测延迟。";
}

function nodesStatusNote() {
  if (!uiState.nodesReady) return html`<p class="note">正在读取节点。</p>`;
  if (uiState.nodesError) return html`<p class="note error">${uiState.nodesError}</p>`;
  if (uiState.nodes.length === 0) return html`<p class="note">暂无节点。</p>`;
  return "";
}

const CHECK_MARK = html`<span class="check">${icon("check", { size: 18 })}</span>`;
const CHECK_SLOT = html`<span class="check-slot"></span>`;

function nodeRow(node, on, chosen) {
  const result = uiState.delays[node.id];
  const fail = result && result.phase === "fail";
  return html`<div class="cell node-row${chosen ? " on" : ""}"><button type="button" class="node-pick" data-act="node" data-id="${node.id}">${flagImage(node.region)}<span class="name">${node.name}</span></button><button type="button" class="lat delay${fail ? " fail" : ""}" data-act="ping-node" data-id="${node.id}" data-delay-for="${node.id}" title="${delayTitle(result)}"${attrIf(!on, "disabled")}>${delayLabel(result)}</button>${chosen ? CHECK_MARK : CHECK_SLOT}</div>`;
}

function nodesBody() {
  const on = uiState.kernelPhase === "on";
  const autoOn = uiState.selectedNodeId === "auto" || !selectedNode();
  const rows = uiState.nodes.map((node) => nodeRow(node, on, !autoOn && node.id === uiState.selectedNodeId));
  return html`<div class="stack">${noticeLine()}${on ? "" : html`<p class="note">请先连接后再测延迟。</p>`}${nodesStatusNote()}<section class="card list-card"><button type="button" class="cell${autoOn ? " on" : ""}" data-act="node" data-id="auto"><span class="spark">${icon("sparkle", { size: 18 })}</span><span class="grow"><span class="name">自动选择</span><span class="desc">系统将为您推荐最优节点</span></span><span class="lat">未测</span>${autoOn ? CHECK_MARK : CHECK_SLOT}</button>${rows}</section></div>`;
}

defineScreen("nodes", { body: nodesBody });

// --- Choosing a node ----------------------------------------------------------------------------

actions.node = (el) => {
  const id = el.getAttribute("data-id") || "auto";
  uiState.selectedNodeId = id;
  if (uiState.kernelPhase === "on" && hostAvailable()) {
    const node = uiState.nodes.find((n) => n.id === id);
    const name = node ? node.name : id;
    callHost("note_connection", { message: `已选择节点 ${name}。重新连接后生效。` })
      .catch(() => {})
      .then(() => loadConnLog());
  }
  openScreen("home");
};

// --- Delay tests --------------------------------------------------------------------------------

function patchDelay(id) {
  const result = uiState.delays[id];
  const label = delayLabel(result);
  for (const el of document.querySelectorAll(`[data-delay-for="${CSS.escape(id)}"]`)) {
    el.textContent = label;
    if (el.classList.contains("delay")) {
      el.classList.toggle("fail", !!result && result.phase === "fail");
      el.title = delayTitle(result);
    }
  }
}

async function testDelays(list) {
  if (uiState.kernelPhase !== "on") {
    showNotice("请先连接后再测延迟。", "error");
    return;
  }
  if (list.length === 0) {
    showNotice("暂无节点。", "idle");
    return;
  }
  const generation = generations.delay;
  const current = () => generations.delay === generation && uiState.kernelPhase === "on";
  for (const node of list) {
    uiState.delays[node.id] = { phase: "testing", message: "" };
    patchDelay(node.id);
  }
  let next = 0;
  const worker = async () => {
    while (current()) {
      const index = next++;
      if (index >= list.length) return;
      const node = list[index];
      let result;
      try {
        const r = await callHost("test_proxy_delay", { name: node.name });
        const ms = isObject(r) ? r.delayMs : undefined;
        if (isObject(r) && r.ok === true && typeof ms === "number" && ms > 0) {
          result = { phase: "ok", ms, message: textOf(r.message) };
        } else {
          const message = isObject(r) ? textOf(r.message) : "";
          result = { phase: "fail", message: message || "测试失败。" };
        }
      } catch (err) {
        result = { phase: "fail", message: errorText(err) };
      }
      if (!current()) return;
      uiState.delays[node.id] = result;
      patchDelay(node.id);
    }
  };
  const workers = [];
  for (let i = 0; i < Math.min(4, list.length); i++) workers.push(worker());
  await Promise.all(workers);
}

actions.ping = () => testDelays(uiState.nodes);

actions["ping-node"] = (el) => {
  const id = el.getAttribute("data-id");
  const node = uiState.nodes.find((n) => n.id === id);
  if (node) testDelays([node]);
};

// --- Loading the list ---------------------------------------------------------------------------

function resetNodeList() {
  uiState.nodes = [];
  uiState.nodesReady = false;
  uiState.nodesError = "";
  uiState.selectedNodeId = "auto";
}

// Nodes as the page keeps them: id and name as texts, so they can be compared and sent back.
function normalizeNodes(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((n) => ({
    id: n.id === null || n.id === undefined ? "" : String(n.id),
    name: n.name === null || n.name === undefined ? "" : String(n.name),
    tag: textOf(n.tag),
    region: textOf(n.region),
  }));
}

async function loadNodeList() {
  if (!hostAvailable() || !sessionView) {
    uiState.nodes = [];
    uiState.nodesReady = true;
    uiState.nodesError = "";
    return;
  }
  try {
    const r = await callHost("load_nodes");
    const reply = isObject(r) ? r : {};
    if (reply.relogin === true) {
      forceRelogin(reply.message);
      return;
    }
    uiState.nodes = normalizeNodes(reply.nodes);
    if (!uiState.nodes.some((n) => n.id === uiState.selectedNodeId)) uiState.selectedNodeId = "auto";
    uiState.nodesReady = true;
    uiState.nodesError = reply.ok === true ? "" : isBlank(reply.message) ? "节点列表读取失败。" : reply.message;
  } catch (err) {
    uiState.nodes = [];
    uiState.nodesReady = true;
    uiState.nodesError = errorText(err);
    uiState.selectedNodeId = "auto";
  }
}
