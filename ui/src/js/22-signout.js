// The user's own sign-out and its confirmation dialog.

function logoutDialog() {
  if (!uiState.logoutOpen) return "";
  return html`<div class="modal-back" data-act="logout-cancel"><div class="modal" data-act="stop" role="dialog" aria-modal="true" aria-labelledby="logout-q"><p class="modal-q" id="logout-q">确定退出当前账号？</p><div class="modal-actions"><button type="button" class="btn ghost" data-act="logout-cancel">取消</button><button type="button" class="btn" data-act="logout-confirm"${attrIf(uiState.busy, "disabled")}>退出</button></div></div></div>`;
}
overlays.push(logoutDialog);

// The page's side of a sign-out; the desktop program's logout has already ended the connection.
function signOutLocally() {
  dropAccountViews();
  resetNoticeBoard();
}

actions["logout-ask"] = () => {
  uiState.logoutOpen = true;
  render();
};

actions["logout-cancel"] = () => {
  uiState.logoutOpen = false;
  render();
};

actions["logout-confirm"] = () => {
  if (!hostAvailable()) {
    signOutLocally();
    clearNotice();
    render();
    return;
  }
  runBusy(async () => {
    const r = await callHost("logout");
    signOutLocally();
    adoptApiBase(isObject(r) ? r.apiBase : "");
    wipeSecrets();
    clearNotice();
  });
};
