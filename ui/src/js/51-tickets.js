// Support tickets: the list, a ticket's conversation with reply and closing, and the form for a
// new ticket. Messages are the user's and the staff's own text: shown as text, line breaks kept by
// the stylesheet.

function ticketPill(ticket) {
  const kind = ticket.status === 0 ? "open" : ticket.status === 1 ? "closed" : "unknown";
  return html`<span class="ticket-pill ${kind}">${ticket.statusLabel}</span>`;
}

function ticketsListMarkup() {
  if (!uiState.ticketsReady) return html`<p class="empty">正在读取工单。</p>`;
  if (uiState.ticketsError) return html`<p class="empty">${uiState.ticketsError}</p>`;
  if (uiState.tickets.length === 0) return html`<p class="empty">暂无工单</p>`;
  return uiState.tickets.map(
    (t) =>
      html`<button type="button" class="card ticket-card" data-act="ticket-open" data-id="${t.id}"><span class="grow"><span class="name">${t.subject}</span><span class="desc">${t.created}</span></span>${ticketPill(t)}</button>`,
  );
}

function ticketForm() {
  const levels = [0, 1, 2].map(
    (level) =>
      html`<button type="button" class="chip${uiState.ticketLevel === level ? " on" : ""}" data-act="ticket-level" data-level="${level}">等级 ${level}</button>`,
  );
  return html`<div class="stack">${noticeLine()}<section class="card ticket-form"><label class="adv-label">主题<input name="ticketSubject" type="text" maxlength="80" value="${uiState.ticketSubject}"></label><p class="hint">等级只能是 0、1、2。中文名称未在契约里冻结。</p><div class="chips">${levels}</div><label class="adv-label">内容<textarea name="ticketBody" rows="5">${uiState.ticketBody}</textarea></label><button type="button" class="btn" data-act="ticket-save">提交</button></section></div>`;
}

function messageAuthor(mine) {
  if (mine === true) return "我";
  return mine === false ? "客服" : "未知";
}

function ticketDetailBody(ticket) {
  const thread = uiState.ticketMessages.length
    ? uiState.ticketMessages.map(
        (m) => html`<div class="ticket-msg${m.mine === true ? " mine" : ""}"><span class="k">${messageAuthor(m.mine)}</span><p>${m.message}</p><span class="desc">${m.created}</span></div>`,
      )
    : html`<p class="empty">暂无回复</p>`;
  let tail;
  if (ticket.status === 0) {
    tail = html`<label class="adv-label">回复<textarea name="ticketReply" rows="4">${uiState.ticketReply}</textarea></label><div class="order-actions"><button type="button" data-act="ticket-reply" data-id="${ticket.id}">发送</button><button type="button" data-act="ticket-close" data-id="${ticket.id}">关闭工单</button></div>`;
  } else if (ticket.status === 1) {
    tail = html`<p class="hint">工单已关闭，不能再回复。</p>`;
  } else {
    tail = html`<p class="hint">状态未知，未提供回复和关单。</p>`;
  }
  const present = (v) => v !== null && v !== undefined;
  return html`<div class="stack">${noticeLine()}<section class="card ticket-card static"><span class="grow"><span class="name">${ticket.subject}</span><span class="desc">${ticket.created}</span></span>${ticketPill(ticket)}</section>${present(ticket.level) ? html`<p class="hint">level=${ticket.level}。等级中文名未冻结。</p>` : ""}${present(ticket.replyStatus) ? html`<p class="hint">reply_status=${ticket.replyStatus}。该字段含义未冻结。</p>` : ""}<div class="ticket-thread">${thread}</div>${tail}</div>`;
}

function ticketsBody() {
  if (uiState.ticketCompose) return ticketForm();
  if (uiState.ticketDetail) return ticketDetailBody(uiState.ticketDetail);
  return html`<div class="stack">${noticeLine()}<button type="button" class="text-chip" data-act="ticket-new">新建工单</button>${ticketsListMarkup()}</div>`;
}

defineScreen("tickets", { body: ticketsBody });

// A reply of an action command, or the rejection as a failure with its text.
async function actionReply(name, args) {
  try {
    const reply = await callHost(name, args);
    return isObject(reply) ? reply : {};
  } catch (err) {
    return { ok: false, message: errorText(err) };
  }
}

async function openTicket(id) {
  const r = await actionReply("load_ticket", { id });
  if (r.relogin === true) {
    forceRelogin(r.message);
    return;
  }
  if (r.ok !== true || !isObject(r.ticket)) {
    setNotice(isBlank(r.message) ? "工单详情读取失败。" : r.message, "error");
    return;
  }
  uiState.ticketDetail = r.ticket;
  uiState.ticketMessages = Array.isArray(r.messages) ? r.messages.filter(isObject) : [];
  uiState.ticketReply = "";
  uiState.ticketCompose = false;
}

actions["ticket-new"] = () => {
  uiState.ticketCompose = true;
  uiState.ticketSubject = "";
  uiState.ticketBody = "";
  uiState.ticketLevel = 0;
  uiState.ticketDetail = null;
  render();
};

actions["ticket-level"] = (el) => {
  const level = numberAttr(el, "data-level");
  if (level !== 0 && level !== 1 && level !== 2) return;
  uiState.ticketLevel = level;
  render();
};

actions["ticket-back"] = () => {
  uiState.ticketCompose = false;
  uiState.ticketDetail = null;
  uiState.ticketMessages = [];
  render();
};

actions["ticket-save"] = () => {
  if (!requireHost()) return;
  const subject = uiState.ticketSubject.trim();
  const message = uiState.ticketBody.trim();
  if (subject === "") return showNotice("请填写主题。", "error");
  if (message === "") return showNotice("请填写内容。", "error");
  runBusy(async () => {
    const r = await actionReply("save_ticket", { subject, level: uiState.ticketLevel, message });
    if (r.ok === true) {
      uiState.ticketCompose = false;
      uiState.ticketSubject = "";
      uiState.ticketBody = "";
      setNotice(isBlank(r.message) ? "工单已提交。" : r.message, "ok");
      loadListView("tickets", "fresh");
    } else {
      setNotice(isBlank(r.message) ? "提交失败。" : r.message, "error");
    }
  });
};

actions["ticket-open"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id === null || !requireHost()) return;
  runBusy(() => openTicket(id));
};

actions["ticket-reply"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id === null || !requireHost()) return;
  const message = uiState.ticketReply.trim();
  if (message === "") return showNotice("请填写回复。", "error");
  runBusy(async () => {
    const r = await actionReply("reply_ticket", { id, message });
    if (r.ok === true) {
      uiState.ticketReply = "";
      setNotice(isBlank(r.message) ? "已回复。" : r.message, "ok");
      await openTicket(id);
      loadListView("tickets", "fresh");
    } else {
      setNotice(isBlank(r.message) ? "回复失败。" : r.message, "error");
    }
  });
};

actions["ticket-close"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id === null || !requireHost()) return;
  runBusy(async () => {
    const r = await actionReply("close_ticket", { id });
    if (r.ok === true) {
      setNotice(isBlank(r.message) ? "工单已关闭。" : r.message, "ok");
      uiState.ticketDetail = null;
      uiState.ticketMessages = [];
      loadListView("tickets", "fresh");
    } else {
      setNotice(isBlank(r.message) ? "关闭失败。" : r.message, "error");
    }
  });
};
