// The sign-in screen's three pages (sign-in, registration, password reset) and the e-mail code
// with its countdown.

const AUTH_PAGES = {
  login: {
    title: "登录",
    form: "login-form",
    fields: [
      ["email", "email", "邮箱", "username"],
      ["password", "password", "密码", "current-password"],
    ],
    submit: "登录",
    links: () => html`${authLink("to-register", "注册")}<span class="pipe">|</span>${authLink("to-forget", "忘记密码")}`,
  },
  register: {
    title: "注册",
    form: "register-form",
    fields: [
      ["registerEmail", "email", "邮箱", "username"],
      ["registerCode", "code", "register"],
      ["registerPassword", "password", "密码", "new-password"],
      ["registerConfirm", "password", "确认密码", "new-password"],
    ],
    submit: "注册",
    links: () => html`<span>已有账号？</span>${authLink("to-login", "去登录")}`,
  },
  forget: {
    title: "忘记密码",
    form: "forget-form",
    fields: [
      ["forgetEmail", "email", "邮箱", "username"],
      ["forgetCode", "code", "forget"],
      ["forgetPassword", "password", "新密码", "new-password"],
      ["forgetConfirm", "password", "确认密码", "new-password"],
    ],
    submit: "重置密码",
    links: () => authLink("to-login", "返回登录"),
  },
};

function authLink(act, label) {
  return html`<button type="button" class="link" data-act="${act}">${label}</button>`;
}

function codeButtonLabel() {
  return uiState.cooldown > 0 ? `${uiState.cooldown}s` : "获取验证码";
}

function authField([name, type, placeholder, autocomplete]) {
  if (type === "code") {
    const forWhich = placeholder;
    return html`<div class="field code"><input name="${name}" type="text" inputmode="numeric" placeholder="验证码" autocomplete="one-time-code" spellcheck="false" value="${fields[name]}"><button type="button" class="code-btn" data-act="send-code" data-for="${forWhich}"${attrIf(uiState.busy || uiState.cooldown > 0, "disabled")}>${codeButtonLabel()}</button></div>`;
  }
  return html`<div class="field"><input name="${name}" type="${type}" placeholder="${placeholder}" autocomplete="${autocomplete}" value="${fields[name]}"></div>`;
}

function authBody() {
  const page = AUTH_PAGES[uiState.auth] || AUTH_PAGES.login;
  return html`<section class="auth"><img class="auth-logo" src="/brand.png" width="88" height="88" alt="" draggable="false"><h2>${page.title}</h2><form id="${page.form}" novalidate>${page.fields.map(authField)}<button type="submit" class="btn"${attrIf(uiState.busy, "disabled")}>${page.submit}</button></form><p class="auth-links">${page.links()}</p>${noticeLine()}</section>`;
}

// --- Switching pages ----------------------------------------------------------------------------

function switchAuthPage(page) {
  const carry = (target, ...sources) => {
    if (fields[target].trim() !== "") return;
    for (const source of sources) {
      const text = fields[source].trim();
      if (text !== "") {
        fields[target] = text;
        return;
      }
    }
  };
  if (page === "register") carry("registerEmail", "email", "forgetEmail");
  if (page === "forget") carry("forgetEmail", "email", "registerEmail");
  if (page === "login") carry("email", "registerEmail", "forgetEmail");
  uiState.auth = page;
  uiState.screen = "auth";
  clearNotice();
  render();
}

actions["to-register"] = () => switchAuthPage("register");
actions["to-forget"] = () => switchAuthPage("forget");
actions["to-login"] = () => switchAuthPage("login");

// --- Submits ------------------------------------------------------------------------------------

// After an accepted sign-in or registration: the node list, the notice board, the data of the
// screen landed on (a tab marked while signed out), the secrets gone.
async function finishAccountEntry(reply) {
  applyAccountReply(reply, true);
  if (uiState.loggedIn) {
    // Signed in: the account's screen replaces the form while the node list loads.
    restoreListCache(uiState.screen);
    render();
    await loadNodeList();
    loadNoticeBoard();
    // As at start-up: without this the screen would keep its loading text until the next tap.
    if (uiState.loggedIn) loadScreenData(uiState.screen);
  }
  if (isObject(reply) && (reply.ok === true || !isBlank(reply.email))) wipeSecrets();
}

formHandlers["login-form"] = () => {
  const email = fields.email.trim();
  const password = fields.password;
  if (email === "") return showNotice("请填写邮箱。", "error");
  if (password === "") return showNotice("请填写密码。", "error");
  if (!requireHost()) return;
  runBusy(async () => {
    let reply = await callHost("login", { email, password, apiBase: sendApiBase() });
    const failedOnNetwork = isObject(reply) && reply.ok !== true && textOf(reply.message).includes("网络错误");
    if (failedOnNetwork && (await raceApiBase())) {
      reply = await callHost("login", { email, password, apiBase: sendApiBase() });
    }
    await finishAccountEntry(reply);
  });
};

// The shared checks of registration and reset; returns false after showing the first failure.
function checkCodeForm(email, password, confirm, code) {
  if (email === "") return showNotice("请填写邮箱。", "error"), false;
  if (password === "") return showNotice("请填写密码。", "error"), false;
  if (password !== confirm) return showNotice("两次输入的密码不一致。", "error"), false;
  if (code === "") return showNotice("请填写邮箱验证码。", "error"), false;
  return requireHost();
}

formHandlers["register-form"] = () => {
  const email = fields.registerEmail.trim();
  const password = fields.registerPassword;
  const confirmPassword = fields.registerConfirm;
  const emailCode = fields.registerCode.trim();
  if (!checkCodeForm(email, password, confirmPassword, emailCode)) return;
  runBusy(async () => {
    const reply = await callHost("register", {
      email,
      password,
      confirmPassword,
      emailCode,
      inviteCode: "",
      apiBase: sendApiBase(),
    });
    await finishAccountEntry(reply);
  });
};

formHandlers["forget-form"] = () => {
  const email = fields.forgetEmail.trim();
  const password = fields.forgetPassword;
  const confirmPassword = fields.forgetConfirm;
  const emailCode = fields.forgetCode.trim();
  if (!checkCodeForm(email, password, confirmPassword, emailCode)) return;
  runBusy(async () => {
    const r = await callHost("forget", { email, password, confirmPassword, emailCode, apiBase: sendApiBase() });
    if (isObject(r) && r.ok === true) {
      fields.email = email;
      wipeSecrets();
      sessionView = null;
      showSignedOut();
      setNotice(isBlank(r.message) ? "密码已重置。请用新密码登录。" : r.message, "ok");
    } else {
      setNotice(isObject(r) && !isBlank(r.message) ? r.message : "重置失败。", "error");
    }
  });
};

// --- E-mail code --------------------------------------------------------------------------------

function patchCodeButtons() {
  for (const button of document.querySelectorAll('[data-act="send-code"]')) {
    button.textContent = codeButtonLabel();
    button.disabled = uiState.busy || uiState.cooldown > 0;
  }
}

function startCooldown() {
  if (cooldownTimer !== null) clearInterval(cooldownTimer);
  uiState.cooldown = CODE_COOLDOWN_SECONDS;
  patchCodeButtons();
  cooldownTimer = setInterval(() => {
    uiState.cooldown = Math.max(0, uiState.cooldown - 1);
    if (uiState.cooldown === 0) {
      clearInterval(cooldownTimer);
      cooldownTimer = null;
    }
    patchCodeButtons();
  }, 1000);
}

actions["send-code"] = (el) => {
  const email = (el.getAttribute("data-for") === "forget" ? fields.forgetEmail : fields.registerEmail).trim();
  if (email === "") return showNotice("请填写邮箱。", "error");
  if (uiState.cooldown > 0) return;
  if (!requireHost()) return;
  runBusy(async () => {
    const r = await callHost("send_email_verify", { email, apiBase: sendApiBase() });
    const ok = isObject(r) && r.ok === true;
    setNotice(isObject(r) ? textOf(r.message) : "", ok ? "ok" : "error");
    if (ok) startCooldown();
  });
};
