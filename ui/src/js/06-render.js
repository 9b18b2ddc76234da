// The render cycle: the whole page rebuilt from uiState as one text, with the focused control,
// its caret and the stage's scroll position carried over when the same view is shown again (a
// reply that lands while the user types must not cost them their place).

// Screens: id → { tab, stage, bar(), body() }. The frame of each is set by the navigation file,
// the body by the file of its feature.
const screens = Object.create(null);

function defineScreen(id, frame) {
  screens[id] = Object.assign(screens[id] || {}, frame);
}

// Dialogs and popups drawn above the page, in order; each returns markup or "" when closed.
const overlays = [];

function copySessionIntoState() {
  const s = sessionView;
  uiState.email = s ? s.email : "";
  uiState.plan = s ? s.plan : "";
  uiState.traffic = s ? s.traffic : "";
  uiState.expires = s ? s.expires : "";
  uiState.resetDay = s ? s.resetDay : "";
  uiState.kernel = s ? s.kernel : KERNEL_IDLE_TEXT;
}

// --- Bars and frame pieces ---------------------------------------------------------------------

function topActions() {
  return html`<div class="top-actions">${refreshButton()}<button type="button" class="icon-btn" data-act="bell" aria-label="通知">${icon("bell")}</button></div>`;
}

function refreshButton() {
  return html`<button type="button" class="icon-btn${uiState.busy ? " is-busy" : ""}" data-act="refresh" aria-label="刷新">${icon("refresh")}</button>`;
}

function brandBar() {
  return html`<header class="topbar"><div class="brand"><img src="/brand.png" width="28" height="28" alt="" draggable="false"><span>Vorlanix</span></div>${topActions()}</header>`;
}

function titledBar(title, backTo, action) {
  return html`<header class="topbar balanced"><button type="button" class="icon-btn" data-act="back" data-to="${backTo}" aria-label="返回">${icon("back")}</button><h1 class="top-title">${title}</h1><div class="top-actions end">${action || topActions()}</div></header>`;
}

function subhead(title, backTo, { center = false, act = "back" } = {}) {
  return html`<div class="subhead${center ? " center" : ""}"><button type="button" class="icon-btn" data-act="${act}" data-to="${backTo}" aria-label="返回">${icon("back")}</button><h1>${title}</h1>${center ? html`<span></span>` : ""}</div>`;
}

function noticeLine() {
  const text = uiState.notice;
  const kind = text && uiState.noticeKind !== "idle" ? ` ${uiState.noticeKind}` : "";
  return html`<p id="notice" role="status" class="notice${kind}"${text ? "" : trusted(" hidden")}>${text}</p>`;
}

const TABS = [
  ["home", "首页"],
  ["sub", "订阅"],
  ["dyn", "动态"],
  ["me", "我的"],
];

function tabBar() {
  const buttons = TABS.map(([id, label]) => {
    const on = uiState.tab === id;
    return html`<button type="button" class="${on ? "on" : ""}" data-act="tab" data-tab="${id}"${attrIf(on, "aria-current", "page")}>${icon(id, { filled: on && id !== "dyn" })}<span class="lab">${label}</span></button>`;
  });
  return html`<nav class="tabbar" aria-label="主导航">${buttons}</nav>`;
}

function pullIndicator() {
  return html`<div class="pull-ind" aria-hidden="true"><i class="pull-spin"></i><span>正在刷新</span></div>`;
}

// The start screen, shown until start-up's first answers decide between sign-in and the
// account's screens.
function bootBody() {
  return html`<section class="boot" aria-busy="true"><img class="auth-logo" src="/brand.png" width="88" height="88" alt="" draggable="false"><i class="boot-spin" aria-hidden="true"></i><p class="boot-text">正在启动…</p></section>`;
}

function currentFrame() {
  if (booting) return { bar: brandBar, stage: "auth-stage", body: bootBody };
  if (!uiState.loggedIn || uiState.screen === "auth") {
    return { bar: brandBar, stage: "auth-stage", body: authBody };
  }
  const frame = screens[uiState.screen] || screens.home;
  return { bar: frame.bar || brandBar, stage: frame.stage || "pad", body: frame.body };
}

function pageMarkup() {
  const frame = currentFrame();
  return html`<div class="app" data-screen="${uiState.screen}">${frame.bar()}${pullIndicator()}<div class="stage-frame"><main class="stage ${frame.stage}" id="stage">${frame.body()}</main></div>${tabBar()}${overlays.map((draw) => draw())}</div>`;
}

// --- Keeping the user's place across a rebuild --------------------------------------------------

// The view a render shows: focus, caret and scroll carry over only within the same one.
function viewKey() {
  if (booting) return "boot";
  if (!uiState.loggedIn || uiState.screen === "auth") return `auth/${uiState.auth}`;
  return `screen/${uiState.screen}`;
}

const KEY_ATTRIBUTES = ["data-act", "data-id", "data-tab", "data-to", "data-mode", "data-for", "data-key", "data-seg"];

// A selector that finds the same control in the rebuilt page, or null.
function controlSelector(el) {
  if (el.id) return `#${CSS.escape(el.id)}`;
  const name = el.getAttribute("name");
  if (name) {
    const form = el.form && el.form.id ? `#${CSS.escape(el.form.id)} ` : "";
    return `${form}${el.tagName.toLowerCase()}[name="${CSS.escape(name)}"]`;
  }
  if (!el.hasAttribute("data-act")) return null;
  let selector = el.tagName.toLowerCase();
  for (const attr of KEY_ATTRIBUTES) {
    if (el.hasAttribute(attr)) selector += `[${attr}="${CSS.escape(el.getAttribute(attr))}"]`;
  }
  return selector;
}

function isTextControl(el) {
  return el instanceof HTMLTextAreaElement || (el instanceof HTMLInputElement && el.type !== "file");
}

function captureView(app) {
  const stage = app.querySelector("#stage");
  const view = { key: viewKey(), scrollTop: stage ? stage.scrollTop : 0, focused: null, selector: null };
  const active = document.activeElement;
  if (active && active !== document.body && app.contains(active)) {
    view.focused = active;
    view.selector = controlSelector(active);
  }
  return view;
}

// Copies the rebuilt control's attributes onto the live one, which keeps its caret, selection
// and typed text; a value that the page itself changed (a wiped password) is taken over.
function adoptAttributes(live, fresh) {
  for (const { name } of Array.from(live.attributes)) {
    if (!fresh.hasAttribute(name)) live.removeAttribute(name);
  }
  for (const { name, value } of Array.from(fresh.attributes)) {
    if (live.getAttribute(name) !== value) live.setAttribute(name, value);
  }
  if (live.value !== fresh.value) live.value = fresh.value;
}

function restoreView(app, view, sameView) {
  const stage = app.querySelector("#stage");
  if (sameView && stage && view.scrollTop) stage.scrollTop = view.scrollTop;
  if (!sameView || !view.selector) return;
  let twin = null;
  try {
    twin = app.querySelector(view.selector);
  } catch (_) {
    return;
  }
  if (!twin) return;
  const live = view.focused;
  if (isTextControl(live) && twin.tagName === live.tagName && twin.type === live.type) {
    adoptAttributes(live, twin);
    twin.replaceWith(live);
    if (!live.disabled) live.focus({ preventScroll: true });
    return;
  }
  if (typeof twin.focus === "function" && !twin.disabled) twin.focus({ preventScroll: true });
}

// --- Render ------------------------------------------------------------------------------------

function render() {
  const app = document.getElementById("app");
  if (!app) return;
  copySessionIntoState();
  uiState.now = Date.now();
  if (lastRenderedTab !== null && lastRenderedTab !== uiState.tab) fadingTab = uiState.tab;
  lastRenderedTab = uiState.tab;

  const view = captureView(app);
  app.innerHTML = pageMarkup().text;
  fillMeters(app);
  restoreView(app, view, view.key === viewKey());

  const stage = document.getElementById("stage");
  if (stage && fadingTab === uiState.tab) {
    stage.classList.add("is-fade");
    const tab = fadingTab;
    setTimeout(() => {
      if (fadingTab === tab) fadingTab = null;
    }, 220);
  }
  patchPullIndicator();
  if (Date.now() < pulseDeadline) {
    const power = app.querySelector(".power");
    if (power) power.classList.add("pulse");
  }
}

// --- Notice line and busy actions ----------------------------------------------------------------

function setNotice(text, kind) {
  uiState.notice = typeof text === "string" ? text : "";
  uiState.noticeKind = kind === "ok" || kind === "error" ? kind : "idle";
}

// Writes the notice line in place; returns false when the page has none.
function patchNotice() {
  const line = document.getElementById("notice");
  if (!line) return false;
  const text = uiState.notice;
  line.textContent = text;
  line.className = text && uiState.noticeKind !== "idle" ? `notice ${uiState.noticeKind}` : "notice";
  line.hidden = !text;
  return true;
}

function showNotice(text, kind) {
  setNotice(text, kind);
  if (!patchNotice()) render();
}

function clearNotice() {
  setNotice("", "idle");
}

async function runBusy(action) {
  if (uiState.busy) return;
  uiState.busy = true;
  render();
  try {
    await action();
  } catch (_) {
    // An action that does not handle a rejection ends here, with no other change.
  } finally {
    uiState.busy = false;
    render();
  }
}
