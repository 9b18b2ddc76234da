// Screens, tabs and moving between them; the address fragment read at start-up.

function homeBarAction() {
  const on = uiState.kernelPhase === "on";
  return html`<button type="button" class="icon-btn" data-act="ping" aria-label="测全部延迟" aria-disabled="${on ? "false" : "true"}">${icon("bolt")}</button>`;
}

function noticesBackTarget() {
  if (uiState.boardDetailId === null) return "me";
  return uiState.boardFrom === "home" ? "home" : "notices";
}

const withSubhead = (title, backTo, options) => () => html`${brandBar()}${subhead(title, backTo, options)}`;

defineScreen("home", { tab: "home", stage: "pad", bar: brandBar });
defineScreen("nodes", { tab: "home", stage: "pad", bar: () => titledBar("节点选择", "home", homeBarAction()) });
defineScreen("sub", { tab: "sub", stage: "pad", bar: brandBar });
defineScreen("checkout", { tab: "sub", stage: "pad", bar: withSubhead("结算", "sub") });
defineScreen("dyn", { tab: "dyn", stage: "pad", bar: brandBar });
defineScreen("me", { tab: "me", stage: "flush", bar: brandBar });
defineScreen("settings", { tab: "me", stage: "pad", bar: () => titledBar("账号设置", "me") });
defineScreen("orders", { tab: "me", stage: "pad", bar: withSubhead("订单", "me") });
defineScreen("tickets", {
  tab: "me",
  stage: "pad",
  bar: () => {
    const inside = uiState.ticketDetail !== null || uiState.ticketCompose;
    return html`${brandBar()}${subhead("工单", "me", { act: inside ? "ticket-back" : "back" })}`;
  },
});
defineScreen("invite", { tab: "me", stage: "pad", bar: withSubhead("邀请返佣", "me", { center: true }) });
defineScreen("notices", { tab: "me", stage: "flush", bar: () => html`${brandBar()}${subhead("公告", noticesBackTarget())}` });
defineScreen("about", { tab: "me", stage: "flush", bar: brandBar });
defineScreen("terms", {
  tab: "me",
  stage: "flush",
  bar: () => titledBar("用户协议", "about"),
  body: () => html`${noticeLine()}<div class="prose">用户协议尚未在此客户端发布。</div>`,
});
defineScreen("privacy", {
  tab: "me",
  stage: "flush",
  bar: () => titledBar("隐私政策", "about"),
  body: () => html`${noticeLine()}<div class="prose">隐私政策尚未在此客户端发布。</div>`,
});

function isScreenId(id) {
  return SCREEN_IDS.includes(id);
}

function tabOfScreen(id) {
  if (id === "sub" || id === "checkout") return "sub";
  if (id === "dyn") return "dyn";
  if (id === "home" || id === "nodes" || id === "auth") return "home";
  return "me";
}

function showSignedOut() {
  uiState.loggedIn = false;
  uiState.screen = "auth";
  uiState.auth = "login";
  uiState.tab = "home";
  uiState.logoutOpen = false;
}

function routeFromHash(signedIn) {
  const fragment = window.location.hash.replace(/^#/, "");
  if (!signedIn) {
    uiState.screen = "auth";
    uiState.tab = "home";
    uiState.auth = fragment === "register" || fragment === "forget" ? fragment : "login";
    return;
  }
  if (fragment === "logout") {
    uiState.screen = "me";
    uiState.logoutOpen = true;
  } else if (fragment === "dyn-traffic") {
    uiState.screen = "dyn";
    uiState.dynSegment = "traffic";
  } else {
    uiState.screen = isScreenId(fragment) ? fragment : "home";
  }
  uiState.tab = tabOfScreen(uiState.screen);
}

// The loads a screen starts when it is opened while signed in (and dyn's, signed in or not).
function loadScreenData(screen) {
  const signedIn = uiState.loggedIn;
  if (signedIn && screen === "sub") loadPlanList();
  if (signedIn && (screen === "orders" || screen === "tickets" || screen === "invite")) {
    loadListView(screen, "open");
  }
  if (screen === "dyn") {
    loadConnLog();
    loadListView("traffic", "open");
  }
  // Ready before an order's payment code arrives.
  if (screen === "checkout") loadQrEncoder();
}

function openScreen(id) {
  clearNotice();
  uiState.logoutOpen = false;
  uiState.connClearOpen = false;
  uiState.boardDetailId = null;
  uiState.screen = id;
  uiState.tab = tabOfScreen(id);
  if (id !== "sub") uiState.paidBanner = "";
  // A list screen opens on its list, never on a detail left open earlier.
  if (uiState.loggedIn && id === "orders") uiState.orderDetail = null;
  if (uiState.loggedIn && id === "tickets") {
    uiState.ticketDetail = null;
    uiState.ticketCompose = false;
  }
  restoreListCache(id);
  render();
  if (uiState.loggedIn && (id === "home" || id === "me")) loadNoticeBoard();
  loadScreenData(id);
}

actions.tab = (el) => {
  const tab = el.getAttribute("data-tab");
  if (!TABS.some(([id]) => id === tab)) return;
  uiState.tab = tab;
  uiState.logoutOpen = false;
  clearNotice();
  if (uiState.loggedIn) {
    uiState.screen = tab === "me" ? "settings" : tab;
    restoreListCache(uiState.screen);
  }
  render();
  if (uiState.loggedIn && tab === "sub") loadPlanList();
  if (uiState.screen === "dyn") {
    loadConnLog();
    loadListView("traffic", "open");
  }
  if (uiState.loggedIn && (tab === "home" || tab === "me")) loadNoticeBoard();
};

actions.back = actions.go = (el) => {
  const to = el.getAttribute("data-to");
  if (isScreenId(to)) openScreen(to);
};

actions.refresh = () => refreshAll();

actions.bell = () => openLatestNotice();

async function refreshAll() {
  if (!hostAvailable()) {
    showNotice(NO_HOST_TEXT, "idle");
    return;
  }
  await runBusy(async () => {
    if (!uiState.loggedIn || !sessionView) {
      const prefs = await callHost("load_prefs");
      adoptApiBase(isObject(prefs) ? prefs.apiBase : "");
      clearNotice();
      return;
    }
    const reply = await callHost("refresh_home");
    applyAccountReply(reply, true);
    if (!uiState.loggedIn) return;
    await loadNodeList();
    dropPlanCache();
    await loadPlanList(true);
    if (uiState.screen === "dyn") {
      await loadConnLog();
      await loadListView("traffic", "force");
    }
    if (uiState.screen === "orders" || uiState.screen === "tickets" || uiState.screen === "invite") {
      await loadListView(uiState.screen, "force");
    }
    loadNoticeBoard();
  });
}

// The one-second ticker: "ago" text, uptime and the status poll.
function tickOneSecond() {
  if (uiState.refreshedAt !== null) {
    const ago = document.querySelector("[data-ago]");
    if (ago) ago.textContent = agoText(uiState.refreshedAt, Date.now());
  }
  if (uiState.kernelPhase === "on") {
    const detail = document.querySelector("[data-kernel-detail]");
    if (detail) detail.textContent = statusDetail();
    pollKernelStatus();
  }
}
