// The notice board: the banner on home, today's popup, the notice list and a notice's text, the
// unread dots, dismissing and putting off, and the bell. Notice bodies are the service's plain
// text (the desktop program strips its markup): shown as text, line breaks kept by the stylesheet.

function noticeById(id) {
  return uiState.boardItems.find((n) => n.id === id) || null;
}

function isDismissed(id) {
  return uiState.boardDismissed.includes(id);
}

function noticeTitle(notice) {
  return textOf(notice.title).trim() || "公告";
}

function hasUnread() {
  return uiState.boardItems.some((n) => !isDismissed(n.id));
}

function unreadDot(on) {
  return on ? html`<i class="unread" aria-label="未读"></i>` : "";
}

function resetNoticeBoard() {
  generations.notice += 1;
  sessionHidden.length = 0;
  replayedModalId = null;
  uiState.boardItems = [];
  uiState.boardDismissed = [];
  uiState.boardModalId = null;
  uiState.boardDetailId = null;
}

// --- Markup ----------------------------------------------------------------------------------------

function noticeBanner() {
  const notice = uiState.boardItems.find((n) => !isDismissed(n.id));
  if (!notice) return "";
  const summary = textOf(notice.summary);
  return html`<div class="board-banner"><button type="button" class="board-open" data-act="board-open" data-id="${notice.id}"><strong>${noticeTitle(notice)}</strong>${summary ? html`<span class="sum">${summary}</span>` : ""}</button><button type="button" class="board-x" data-act="board-dismiss" data-id="${notice.id}" aria-label="关闭">×</button></div>`;
}

function noticePopup() {
  if (!uiState.loggedIn || booting || uiState.boardModalId === null) return "";
  const notice = noticeById(uiState.boardModalId);
  if (!notice) return "";
  return html`<div class="modal-back board-modal"><div class="modal board-dialog" data-act="stop" role="dialog" aria-modal="true" aria-labelledby="board-q"><h2 id="board-q">${noticeTitle(notice)}</h2><div class="board-copy">${textOf(notice.body)}</div><div class="modal-actions"><button type="button" class="btn ghost" data-act="board-later" data-id="${notice.id}">稍后再说</button><button type="button" class="btn" data-act="board-ack" data-id="${notice.id}" data-where="modal">知道了</button></div></div></div>`;
}

function noticesBody() {
  const open = uiState.boardDetailId === null ? null : noticeById(uiState.boardDetailId);
  if (open) {
    return html`<article class="board-detail"><h2>${noticeTitle(open)}</h2><div class="body">${textOf(open.body)}</div><button type="button" class="btn" data-act="board-ack" data-id="${open.id}" data-where="detail">知道了</button></article>`;
  }
  if (uiState.boardItems.length === 0) return html`<p class="note board-empty">暂无公告</p>`;
  const rows = uiState.boardItems.map(
    (n) =>
      html`<button type="button" class="menu-row" data-act="board-open" data-id="${n.id}"><span class="with-dot">${unreadDot(!isDismissed(n.id))}${noticeTitle(n)}</span>${icon("chevron", { size: 18 })}</button>`,
  );
  return html`<div class="menu board-list">${rows}</div>`;
}

defineScreen("notices", { body: noticesBody });
overlays.push(noticePopup);

// --- Loading -------------------------------------------------------------------------------------

function noticeIds(list) {
  return Array.isArray(list) ? list.filter((id) => Number.isInteger(id)) : [];
}

async function loadNoticeBoard() {
  if (!hostAvailable() || !uiState.loggedIn) return;
  const generation = ++generations.notice;
  const today = localToday();
  const current = () => generations.notice === generation && uiState.loggedIn;
  let r;
  try {
    const reply = await callHost("load_notices", { today, sessionHidden: [...sessionHidden] });
    if (!current()) return;
    r = isObject(reply) ? reply : {};
  } catch (_) {
    if (!current()) return;
    uiState.boardItems = [];
    uiState.boardModalId = null;
    render();
    return;
  }
  if (r.ok !== true) {
    uiState.boardItems = [];
    uiState.boardDismissed = [];
    uiState.boardModalId = null;
    if (uiState.screen === "notices") uiState.boardDetailId = null;
    render();
    return;
  }
  uiState.boardItems = Array.isArray(r.items) ? r.items.filter((n) => isObject(n) && Number.isInteger(n.id)) : [];
  uiState.boardDismissed = noticeIds(r.dismissed);
  const modalId = Number.isInteger(r.modalId) ? r.modalId : null;
  if (modalId !== null) {
    const snoozes = Array.isArray(r.snoozes) ? r.snoozes : [];
    const putOffOnce = snoozes.some((s) => isObject(s) && s.id === modalId && s.day === today && s.count === 1);
    if (putOffOnce) {
      replayedModalId = modalId;
      callHost("note_notice_replay", { id: modalId, day: today }).catch(() => {});
    }
    uiState.boardModalId = modalId;
  } else if (!(replayedModalId !== null && replayedModalId === uiState.boardModalId && !isDismissed(replayedModalId))) {
    replayedModalId = null;
    uiState.boardModalId = null;
  }
  if (uiState.boardDetailId !== null && !noticeById(uiState.boardDetailId)) uiState.boardDetailId = null;
  render();
}

// --- Actions -------------------------------------------------------------------------------------

function openNotice(id, from) {
  if (!noticeById(id)) return;
  uiState.boardFrom = from || (uiState.screen === "home" ? "home" : "list");
  uiState.boardDetailId = id;
  uiState.screen = "notices";
  uiState.tab = "me";
  clearNotice();
  render();
}

function forgetPopup(id) {
  if (replayedModalId === id) replayedModalId = null;
  if (uiState.boardModalId === id) uiState.boardModalId = null;
}

async function dismissNotice(id, where) {
  if (where === "detail") {
    const home = uiState.boardFrom === "home";
    uiState.boardDetailId = null;
    uiState.screen = home ? "home" : "notices";
    uiState.tab = home ? "home" : "me";
  }
  generations.notice += 1;
  if (!isDismissed(id)) uiState.boardDismissed = [...uiState.boardDismissed, id];
  const hidden = sessionHidden.indexOf(id);
  if (hidden >= 0) sessionHidden.splice(hidden, 1);
  forgetPopup(id);
  render();
  if (!hostAvailable()) return;
  try {
    await callHost("dismiss_notice", { id });
  } catch (err) {
    showNotice(errorText(err), "error");
  }
  await loadNoticeBoard();
}

async function putOffNotice(id) {
  generations.notice += 1;
  if (!sessionHidden.includes(id)) sessionHidden.push(id);
  forgetPopup(id);
  render();
  if (!hostAvailable()) return;
  try {
    await callHost("snooze_notice", { id, day: localToday() });
  } catch (err) {
    showNotice(errorText(err), "error");
  }
  await loadNoticeBoard();
}

async function openLatestNotice() {
  if (!uiState.loggedIn) {
    showNotice("请先登录后再查看公告。", "idle");
    return;
  }
  if (hostAvailable()) await loadNoticeBoard();
  if (!uiState.loggedIn) return;
  let newest = null;
  for (const n of uiState.boardItems) {
    const at = finiteOr(n.createdAt, 0);
    const best = newest ? finiteOr(newest.createdAt, 0) : -Infinity;
    if (!newest || at > best || (at === best && n.id > newest.id)) newest = n;
  }
  if (newest) {
    openNotice(newest.id, "list");
    return;
  }
  uiState.boardDetailId = null;
  uiState.screen = "notices";
  uiState.tab = "me";
  clearNotice();
  render();
}

actions["board-open"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id !== null) openNotice(id);
};

actions["board-dismiss"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id !== null) dismissNotice(id, "banner");
};

actions["board-ack"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id !== null) dismissNotice(id, el.getAttribute("data-where") === "detail" ? "detail" : "modal");
};

actions["board-later"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id !== null) putOffNotice(id);
};
