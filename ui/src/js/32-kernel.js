// The connection: power button, kernel status replies, the one-second status poll, mode changes
// and the exit probes. The kernel operation generation makes the latest power operation win.

const KERNEL_PHASES = new Set(["on", "connecting", "failed"]);

function numberOrNull(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

// Leaving "on": the applied mode, delays and exits go, and running tests and probes are dropped.
function leavePhaseOn() {
  uiState.appliedMode = null;
  uiState.delays = Object.create(null);
  generations.delay += 1;
  uiState.directExit = "";
  uiState.proxyExit = "";
  generations.exits += 1;
}

// Takes a KernelStatus reply (connect_kernel, disconnect_kernel, kernel_status). The caller renders.
function applyKernelStatus(reply, announce) {
  const r = isObject(reply) ? reply : {};
  if (r.relogin === true) {
    forceRelogin(r.message);
    return;
  }
  const wasOn = uiState.kernelPhase === "on";
  uiState.kernelPhase = KERNEL_PHASES.has(r.phase) ? r.phase : "off";
  const on = uiState.kernelPhase === "on";
  if (on) {
    if (uiState.appliedMode === null) uiState.appliedMode = uiState.mode;
    if (!wasOn) probeExits();
  } else {
    leavePhaseOn();
  }
  uiState.kernelMessage = textOf(r.message);
  const at = numberOrNull(r.connectedAtMs);
  uiState.connectedAt = at !== null && at > 0 ? at : null;
  if (on) {
    const upBps = numberOrNull(r.uploadBps);
    const downBps = numberOrNull(r.downloadBps);
    uiState.uploadBps = upBps !== null && upBps > 0 ? upBps : 0;
    uiState.downloadBps = downBps !== null && downBps > 0 ? downBps : 0;
    uiState.uploadRate = formatRate(uiState.uploadBps);
    uiState.downloadRate = formatRate(uiState.downloadBps);
    uiState.proxyConnections = numberOrNull(r.proxyConnections);
    uiState.directConnections = numberOrNull(r.directConnections);
    uiState.memoryBytes = numberOrNull(r.memoryBytes);
    uiState.dnsMode = textOf(r.dnsMode);
    uiState.uploadTotal = formatTotal(r.uploadTotal);
    uiState.downloadTotal = formatTotal(r.downloadTotal);
  } else {
    uiState.uploadBps = 0;
    uiState.downloadBps = 0;
    uiState.uploadRate = formatRate(0);
    uiState.downloadRate = formatRate(0);
    uiState.proxyConnections = null;
    uiState.directConnections = null;
    uiState.memoryBytes = null;
    uiState.dnsMode = "";
    uiState.uploadTotal = "—";
    uiState.downloadTotal = "—";
  }
  if (announce && !isBlank(r.message)) {
    if (r.ok === true && on) clearNotice();
    else setNotice(r.message, r.ok === true ? "ok" : "error");
  }
}

function resetKernelView() {
  generations.kernel += 1;
  powerState = "idle";
  uiState.kernelPhase = "off";
  uiState.kernelMessage = "";
  uiState.connectedAt = null;
  uiState.uploadRate = "0 KB/s";
  uiState.downloadRate = "0 KB/s";
  uiState.uploadBps = 0;
  uiState.downloadBps = 0;
  uiState.proxyConnections = null;
  uiState.directConnections = null;
  uiState.memoryBytes = null;
  uiState.dnsMode = "";
  uiState.uploadTotal = "—";
  uiState.downloadTotal = "—";
  leavePhaseOn();
}

// A power command that rejects: the panel must not stay "connecting" with nothing under way.
function powerRejected(err) {
  const text = errorText(err);
  if (uiState.kernelPhase === "connecting") {
    uiState.kernelPhase = "failed";
    uiState.kernelMessage = text;
    leavePhaseOn();
  }
  setNotice(text, "error");
}

async function togglePower() {
  if (!hostAvailable()) {
    showNotice(NO_HOST_TEXT, "idle");
    return;
  }
  const phase = uiState.kernelPhase;
  if (phase === "on" || phase === "connecting" || powerState === "up") {
    const generation = ++generations.kernel;
    powerState = "down";
    try {
      const reply = await callHost("disconnect_kernel");
      if (generations.kernel === generation) {
        applyKernelStatus(reply, true);
        loadConnLog();
      }
    } catch (err) {
      if (generations.kernel === generation) powerRejected(err);
    }
    if (generations.kernel === generation) {
      powerState = "idle";
      render();
    }
    return;
  }
  if (uiState.busy || powerState !== "idle") return;
  const generation = ++generations.kernel;
  powerState = "up";
  const node = selectedNode();
  uiState.kernelPhase = "connecting";
  uiState.kernelMessage = "正在启动内核";
  render();
  try {
    const reply = await callHost("connect_kernel", { mode: uiState.mode, nodeName: node ? node.name : "" });
    if (generations.kernel === generation) {
      applyKernelStatus(reply, true);
      loadConnLog();
    }
  } catch (err) {
    if (generations.kernel === generation) powerRejected(err);
  }
  if (generations.kernel === generation) {
    powerState = "idle";
    render();
  }
}

actions.power = (el) => {
  const phase = uiState.kernelPhase;
  if (phase !== "on" && phase !== "connecting" && powerState !== "up") {
    pulseDeadline = Date.now() + 700;
    el.classList.add("pulse");
  }
  togglePower();
};

async function pollKernelStatus() {
  if (statusPollInFlight || !hostAvailable() || uiState.kernelPhase !== "on" || uiState.busy) return;
  statusPollInFlight = true;
  const generation = generations.kernel;
  try {
    const reply = await callHost("kernel_status");
    if (generations.kernel !== generation) return;
    const dropsFromOn = !(isObject(reply) && reply.phase === "on") && !(isObject(reply) && reply.relogin === true);
    applyKernelStatus(reply, dropsFromOn);
    if (!uiState.loggedIn) return;
    if (uiState.kernelPhase === "on") {
      patchKernelPanel();
    } else {
      loadConnLog();
      render();
    }
  } catch (err) {
    if (generations.kernel !== generation) return;
    uiState.kernelPhase = "failed";
    uiState.kernelMessage = errorText(err);
    leavePhaseOn();
    setNotice(uiState.kernelMessage, "error");
    render();
  } finally {
    statusPollInFlight = false;
  }
}

async function chooseMode(mode) {
  if (uiState.kernelPhase !== "on") {
    uiState.mode = mode;
    render();
    return;
  }
  if (!requireHost()) return;
  await runBusy(async () => {
    try {
      await callHost("set_kernel_mode", { mode });
    } catch (err) {
      setNotice(errorText(err), "error");
      return;
    }
    uiState.mode = mode;
    uiState.appliedMode = mode;
    probeExits();
    loadConnLog();
  });
}

actions.mode = (el) => {
  const mode = el.getAttribute("data-mode");
  if (MODES.includes(mode)) chooseMode(mode);
};

async function probeExits() {
  if (uiState.kernelPhase !== "on" || !hostAvailable()) return;
  const generation = ++generations.exits;
  let direct = "";
  let proxy = "";
  try {
    const r = await callHost("probe_exits", { mode: uiState.appliedMode ?? uiState.mode });
    if (isObject(r)) {
      direct = textOf(r.direct);
      proxy = textOf(r.proxy);
    }
  } catch (_) {
    // Both exits stay empty.
  }
  if (generations.exits !== generation || uiState.kernelPhase !== "on") return;
  uiState.directExit = direct;
  uiState.proxyExit = proxy;
  patchAdvancedCells();
}
