// The tab "我的": the menu screen me, the account settings with the local profile (nickname and
// an avatar reduced to a 256 by 256 JPEG on a canvas), the About screen with the update check,
// the web pages of the product site, and the removal of the TUN permission service.

const AVATAR_SIZE = 256;
const AVATAR_QUALITY = 0.85;
const DEFAULT_AVATAR = "/avatar-default.png";

// uninstall_tun_helper holds the desktop program's main thread and may end in an administrator
// prompt: a second tap while it runs would only queue a second prompt.
let tunRemovalRunning = false;

// --- Derived texts -----------------------------------------------------------------------------------

function profileIsMine() {
  return uiState.profileEmail !== "" && uiState.profileEmail === uiState.email;
}

function emailPrefix(email) {
  const at = email.indexOf("@");
  return (at < 0 ? email : email.slice(0, at)).trim();
}

function displayName() {
  if (profileIsMine() && !isBlank(uiState.localNick)) return uiState.localNick.trim();
  if (uiState.email) return emailPrefix(uiState.email) || "Unknown";
  return "未登录";
}

function avatarPicture() {
  return profileIsMine() && uiState.localAvatar.startsWith("data:image/") ? uiState.localAvatar : DEFAULT_AVATAR;
}

function maskedAccount() {
  const email = uiState.email;
  if (!email) return "—";
  const at = email.indexOf("@");
  if (at <= 0) return email;
  const local = Array.from(email.slice(0, at));
  const kept = local.slice(0, local.length <= 2 ? 1 : 2).join("");
  return `${kept}***@${email.slice(at + 1)}`;
}

function avatarMark(small) {
  const picture = avatarPicture();
  const custom = picture !== DEFAULT_AVATAR;
  const size = small ? 28 : 96;
  return html`<span class="avatar avatar-mark${custom ? " custom" : ""}${small ? " sm" : ""}"><img src="${picture}" width="${size}" height="${size}" alt="" draggable="false"></span>`;
}

function isMac() {
  return /mac/i.test(navigator.platform || "") || /mac/i.test(navigator.userAgent || "");
}

// --- Profile -------------------------------------------------------------------------------------

function resetProfileView() {
  uiState.localNick = "";
  uiState.localAvatar = "";
  uiState.profileEmail = "";
  uiState.nickDraft = "";
  uiState.nickOpen = false;
}

function renderIfOnProfile() {
  if (uiState.screen === "me" || uiState.screen === "settings") render();
}

async function loadProfileView(email) {
  if (!hostAvailable() || isBlank(email)) return;
  try {
    const reply = await callHost("load_local_profile");
    const r = isObject(reply) ? reply : {};
    if (r.email === email) {
      uiState.localNick = textOf(r.nickname);
      uiState.localAvatar = textOf(r.avatarDataUrl);
    } else {
      uiState.localNick = "";
      uiState.localAvatar = "";
    }
    uiState.profileEmail = email;
  } catch (err) {
    setNotice(errorText(err), "error");
  }
  renderIfOnProfile();
}

// False when there is nowhere to save (the page says so); a rejection reaches the caller.
async function saveProfileView(nickname, avatar) {
  if (!hostAvailable() || !uiState.loggedIn || !uiState.email) {
    showNotice("请在 Vorlanix 客户端中保存。", "idle");
    return false;
  }
  const email = uiState.email;
  await callHost("save_local_profile", { email, nickname, avatarDataUrl: avatar });
  uiState.localNick = nickname;
  uiState.localAvatar = avatar;
  uiState.profileEmail = email;
  return true;
}

// The picture scaled to cover a 256 by 256 square, its overflow cut equally on both sides.
function shrinkAvatar(file) {
  return new Promise((resolve, reject) => {
    const url = URL.createObjectURL(file);
    const image = new Image();
    image.onload = () => {
      URL.revokeObjectURL(url);
      const canvas = document.createElement("canvas");
      canvas.width = AVATAR_SIZE;
      canvas.height = AVATAR_SIZE;
      const ctx = canvas.getContext("2d");
      if (!ctx) {
        reject(new Error("无法处理图片。"));
        return;
      }
      const w = image.naturalWidth || image.width;
      const h = image.naturalHeight || image.height;
      const scale = Math.max(AVATAR_SIZE / w, AVATAR_SIZE / h);
      const dw = w * scale;
      const dh = h * scale;
      ctx.drawImage(image, (AVATAR_SIZE - dw) / 2, (AVATAR_SIZE - dh) / 2, dw, dh);
      resolve(canvas.toDataURL("image/jpeg", AVATAR_QUALITY));
    };
    image.onerror = () => {
      URL.revokeObjectURL(url);
      reject(new Error("无法读取图片。"));
    };
    image.src = url;
  });
}

// --- Screens -------------------------------------------------------------------------------------

const CHEVRON = icon("chevron", { size: 18 });

function meBody() {
  const row = (to, label) => html`<button type="button" class="menu-row" data-act="go" data-to="${to}"><span>${label}</span>${CHEVRON}</button>`;
  const plan = uiState.plan.trim() || "Unknown";
  return html`${noticeLine()}<div class="me">${avatarMark(false)}<h2 class="me-name">${displayName()}</h2><div class="chip-wrap"><button type="button" class="text-chip" data-act="tab" data-tab="sub">${plan}</button></div></div><div class="menu"><button type="button" class="menu-row" data-act="go" data-to="notices"><span class="with-dot">${unreadDot(hasUnread())}公告</span>${CHEVRON}</button>${row("settings", "账号设置")}${row("orders", "订单")}${row("tickets", "工单")}${row("invite", "邀请返佣")}${row("about", "关于")}<button type="button" class="menu-row" data-act="logout-ask"><span>退出登录</span>${CHEVRON}</button></div>`;
}

function setRow(key, label, value, extra = "") {
  return html`<button type="button" class="set-row" data-act="set" data-key="${key}"${trusted(extra)}><span>${label}</span><span class="val">${value}${CHEVRON}</span></button>`;
}

function settingsBody() {
  const custom = avatarPicture() !== DEFAULT_AVATAR;
  const avatarValue = html`${avatarMark(true)}<span>${custom ? "本地图片" : "App logo"}</span>`;
  const tun = isMac()
    ? html`<h3 class="section">TUN</h3><section class="card list-card">${setRow("tun-helper", "移除 TUN 权限服务", "", tunRemovalRunning ? ' aria-disabled="true" aria-busy="true"' : "")}</section><p class="hint">把应用拖进废纸篓不会移除这项服务。</p>`
    : "";
  return html`<div class="stack">${uiState.notice ? noticeLine() : ""}<h3 class="section">基本信息</h3><section class="card list-card">${setRow("avatar", "修改头像", avatarValue)}${setRow("nick", "修改昵称", displayName())}${setRow("account", "账号", maskedAccount())}</section><input id="avatar-file" name="avatarFile" type="file" accept="image/*" hidden><h3 class="section">安全</h3><section class="card list-card">${setRow("password", "登录密码", "")}${setRow("about", "关于我们", "")}</section>${tun}</div>`;
}

function aboutBody() {
  const row = (act, label, value) => html`<button type="button" class="set-row" data-act="${act}"><span>${label}</span><span class="val">${value}${CHEVRON}</span></button>`;
  return html`${uiState.notice ? html`<div class="pad">${noticeLine()}</div>` : ""}<div class="about"><div class="about-mark"><img src="/brand.png" width="64" height="64" alt="" draggable="false"></div><h2>Vorlanix</h2><p class="ver">${VERSION_TEXT}</p></div><div class="menu">${row("open-terms", "用户协议", "")}${row("open-privacy", "隐私政策", "")}${row("check-update", "检查更新", VERSION_TEXT)}</div>`;
}

defineScreen("me", { body: meBody });
defineScreen("settings", { body: settingsBody });
defineScreen("about", { body: aboutBody });

function nickDialog() {
  if (!uiState.nickOpen) return "";
  return html`<div class="modal-back" data-act="nick-cancel"><form class="modal" id="nick-form" data-act="stop" role="dialog" aria-modal="true" aria-labelledby="nick-q" novalidate><p class="modal-q" id="nick-q">修改昵称</p><div class="field"><input name="nick" type="text" maxlength="32" autocomplete="off" value="${uiState.nickDraft}"></div><div class="modal-actions"><button type="button" class="btn ghost" data-act="nick-cancel">取消</button><button type="submit" class="btn">保存</button></div></form></div>`;
}

function updateDialog() {
  if (!uiState.updateOpen) return "";
  return html`<div class="modal-back"><div class="modal" data-act="stop" role="dialog" aria-modal="true" aria-labelledby="update-q"><p class="modal-q" id="update-q">发现新版本 ${uiState.updateLatest}</p><div class="hint">当前版本 ${VERSION_TEXT}</div><div class="modal-actions"><button type="button" class="btn ghost" data-act="update-close">关闭</button><button type="button" class="btn" data-act="update-download">去下载</button></div></div></div>`;
}

// The overlays after the sign-out dialog, in the page's order: nickname, clear log (activity),
// popup notice (notice board), update.
overlays.splice(overlays.indexOf(logoutDialog) + 1, 0, nickDialog);
overlays.push(updateDialog);

// --- Actions -------------------------------------------------------------------------------------

const SETTING_ROWS = {
  avatar: () => {
    if (!hostAvailable()) return showNotice("请在 Vorlanix 客户端中修改头像。", "idle");
    const input = document.getElementById("avatar-file");
    if (input) input.click();
  },
  nick: () => {
    if (!hostAvailable()) return showNotice("请在 Vorlanix 客户端中修改昵称。", "idle");
    const nick = profileIsMine() ? uiState.localNick : "";
    uiState.nickDraft = isBlank(nick) ? (uiState.email ? emailPrefix(uiState.email) : "") : nick;
    uiState.nickOpen = true;
    render();
    const input = document.querySelector('#nick-form input[name="nick"]');
    if (input) input.focus();
  },
  account: () => showNotice(uiState.email ? `账号 ${uiState.email}` : "暂无账号。", "idle"),
  password: () => showNotice("请退出后，在登录页使用忘记密码。", "idle"),
  about: () => openScreen("about"),
  "tun-helper": () => removeTunHelper(),
};

actions.set = (el) => {
  const row = SETTING_ROWS[el.getAttribute("data-key")];
  if (row) row();
};

async function removeTunHelper() {
  if (!hostAvailable()) return showNotice("请在 Vorlanix 客户端中移除 TUN 权限服务。", "idle");
  if (tunRemovalRunning) return;
  tunRemovalRunning = true;
  render();
  try {
    const reply = await callHost("uninstall_tun_helper");
    setNotice(typeof reply === "string" ? reply : "", "ok");
  } catch (err) {
    setNotice(errorText(err), "error");
  } finally {
    tunRemovalRunning = false;
  }
  render();
}

actions["nick-cancel"] = () => {
  uiState.nickOpen = false;
  render();
};

formHandlers["nick-form"] = async (form) => {
  const input = form.elements.namedItem("nick");
  const nickname = (input ? input.value : uiState.nickDraft).trim();
  const avatar = profileIsMine() ? uiState.localAvatar : "";
  uiState.nickOpen = false;
  render();
  try {
    if (!(await saveProfileView(nickname, avatar))) return;
  } catch (err) {
    showNotice(errorText(err), "error");
    return;
  }
  setNotice(nickname === "" ? "已恢复为邮箱前缀。" : "昵称已保存在本机。", "ok");
  render();
};

changeHandlers.avatarFile = async (input) => {
  const file = input.files && input.files[0];
  input.value = "";
  if (!file) return;
  if (!file.type.startsWith("image/")) return showNotice("请选择图片。", "error");
  try {
    const picture = await shrinkAvatar(file);
    if (!(await saveProfileView(profileIsMine() ? uiState.localNick : "", picture))) return;
  } catch (err) {
    showNotice(errorText(err), "error");
    return;
  }
  setNotice("头像已保存在本机。", "ok");
  render();
};

// True when the page opened in the system browser.
async function openWebPage(url) {
  if (!hostAvailable()) {
    showNotice("请在 Vorlanix 客户端中打开。", "error");
    return false;
  }
  try {
    await callHost("open_https", { url });
    return true;
  } catch (err) {
    showNotice(errorText(err), "error");
    return false;
  }
}

actions["open-terms"] = () => openWebPage(TERMS_URL);
actions["open-privacy"] = () => openWebPage(PRIVACY_URL);

actions["check-update"] = async () => {
  if (!hostAvailable()) return showNotice("请在 Vorlanix 客户端中检查更新。", "error");
  showNotice("正在检查更新…", "idle");
  let r = null;
  try {
    const reply = await callHost("check_app_update", { current: VERSION_TEXT });
    r = isObject(reply) ? reply : null;
  } catch (_) {
    r = null;
  }
  if (r && r.ok === true && r.newer === true && !isBlank(r.latest)) {
    uiState.updateLatest = r.latest;
    uiState.updateDownloadUrl = isBlank(r.downloadUrl) ? DOWNLOAD_PAGE_URL : r.downloadUrl;
    uiState.updateOpen = true;
    clearNotice();
    render();
    return;
  }
  showNotice("已是最新版本", "ok");
};

actions["update-close"] = () => {
  uiState.updateOpen = false;
  render();
};

actions["update-download"] = async () => {
  if (await openWebPage(uiState.updateDownloadUrl || DOWNLOAD_PAGE_URL)) {
    uiState.updateOpen = false;
    setNotice("已打开下载页", "ok");
    render();
  }
};
