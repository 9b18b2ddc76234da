// The signed-in account as the page knows it: sessionView, the API base in force, account
// replies, the forced sign-out after a reply with the relogin flag, and the API-base race.

function adoptApiBase(base) {
  const value = isBlank(base) ? BUILTIN_API_BASE : base;
  fields.apiBase = value;
  activeApiBase = value;
}

// The API base the sign-in commands send.
function sendApiBase() {
  const base = fields.apiBase.trim();
  return base === "" ? BUILTIN_API_BASE : base;
}

function wipeSecrets() {
  for (const key of ["password", "registerPassword", "registerConfirm", "registerCode", "forgetPassword", "forgetConfirm", "forgetCode"]) {
    fields[key] = "";
  }
}

// Takes a reply of login, register or refresh_home. The caller renders.
function applyAccountReply(reply, announce) {
  const r = isObject(reply) ? reply : {};
  if (r.relogin === true) {
    forceRelogin(r.message);
    return;
  }
  const email = textOf(r.email);
  if (r.ok === true || email !== "") {
    const replyBase = textOf(r.apiBase);
    uiState.loggedIn = true;
    sessionView = {
      email,
      plan: textOf(r.plan),
      traffic: textOf(r.traffic),
      expires: textOf(r.expires),
      resetDay: textOf(r.resetDay),
      kernel: textOf(r.kernel),
      apiBase: replyBase || fields.apiBase,
    };
    if (replyBase) {
      fields.apiBase = replyBase;
      activeApiBase = replyBase;
    }
    loadProfileView(email);
    if (r.ok === true) uiState.refreshedAt = Date.now();
    if (uiState.screen === "auth") uiState.screen = uiState.tab;
  }
  if (r.ok === true) {
    if (announce && !isBlank(r.message)) setNotice(r.message, "ok");
    else clearNotice();
  } else {
    setNotice(isBlank(r.message) ? "刷新失败。" : r.message, "error");
  }
}

// Everything of the signed-in account that the page holds, dropped.
function dropAccountViews() {
  stopPayment();
  sessionView = null;
  showSignedOut();
  resetInviteView();
  dropPlanCache();
  resetListViews();
  uiState.plans = [];
  uiState.plansReady = false;
  resetNodeList();
  resetKernelView();
  resetProfileView();
}

// Local sign-out after a reply with relogin true: the desktop program has already dropped the
// session, so no command is called. The notice board and the form fields stay.
function forceRelogin(message) {
  booting = false;
  dropAccountViews();
  setNotice(isBlank(message) ? "请重新登录。" : message, "error");
  render();
}

// Notices of the race are errors and go into the notice line in place, without a render.
function raceNotice(text) {
  setNotice(text, "error");
  patchNotice();
}

async function raceApiBase() {
  if (!hostAvailable()) return false;
  try {
    const r = await callHost("select_api_base");
    if (!isObject(r) || r.ok !== true || isBlank(r.apiBase)) {
      raceNotice(isObject(r) && !isBlank(r.message) ? r.message : "没有可用的 API 线路。");
      return false;
    }
    fields.apiBase = r.apiBase;
    activeApiBase = r.apiBase;
    if (sessionView) sessionView.apiBase = r.apiBase;
    if (!isBlank(r.message)) raceNotice(r.message);
    return true;
  } catch (err) {
    raceNotice(errorText(err));
    return false;
  }
}
