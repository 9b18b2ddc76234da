// The invitation page: the code, the link (copied, and shown for selecting by hand once copying
// has failed), the commission totals and records.

// Set when copying failed: the link is then shown so that the user can select it.
let inviteLinkShown = false;

function resetInviteView() {
  LIST_MEMBERS.invite.clear();
  uiState.inviteReady = false;
  uiState.inviteError = "";
  inviteLinkShown = false;
}

function isTodayRecord(record) {
  return isMoment(record.createdAt) && localDay(record.createdAt * 1000) === localToday();
}

function todaySum(today) {
  if (uiState.inviteError || uiState.inviteRecordsGap) return "Unknown";
  if (!uiState.inviteReady) return "—";
  let cents = 0;
  for (const r of today) {
    if (typeof r.cents !== "number" || !Number.isFinite(r.cents)) return "Unknown";
    cents += r.cents;
  }
  return formatMoney(cents, { grouped: true });
}

function rebateRows(records, emptyText) {
  if (uiState.inviteError) return html`<p class="empty">Unknown</p>`;
  if (uiState.inviteRecordsGap) return html`<p class="empty">${uiState.inviteRecordsGap}</p>`;
  if (records.length === 0) return html`<p class="empty">${emptyText}</p>`;
  const rows = records.map((r) => {
    const at = isMoment(r.createdAt) ? localMinute(r.createdAt * 1000) : "Unknown";
    return html`<div class="rebate-row"><span>${at}</span><span>${textOf(r.tradeNo) || "Unknown"}</span><span>${textOf(r.amount) || "Unknown"}</span></div>`;
  });
  return html`<section class="card rebate-list">${rows}</section>`;
}

function inviteCodeCard() {
  if (!uiState.inviteReady) return html`<div class="qr-card"><div class="qr-ph">正在读取邀请码</div></div>`;
  if (uiState.inviteError) return html`<div class="qr-card"><p class="invite-link">${uiState.inviteError}</p></div>`;
  const gap = uiState.inviteLink ? "" : html`<p class="invite-link">${uiState.inviteGap || "暂无邀请链接"}</p>`;
  return html`<div class="qr-card"><p class="invite-kicker">邀请码</p><p class="invite-code-lg">${uiState.inviteCode || "Unknown"}</p>${gap}</div>`;
}

function inviteBody() {
  const records = uiState.inviteRecords.filter(isObject);
  const today = records.filter(isTodayRecord);
  const earlier = records.filter((r) => !isTodayRecord(r));
  const total = uiState.inviteTotal ? html`<b class="live">${uiState.inviteTotal}</b>` : html`<b>Unknown</b>`;
  const link = uiState.inviteLink.trim();
  const more =
    !uiState.inviteRecordsGap && typeof uiState.inviteRecordsTotal === "number" && uiState.inviteRecordsTotal > records.length
      ? html`<p class="empty">还有 ${uiState.inviteRecordsTotal - records.length} 条未加载</p>`
      : "";
  return html`<div class="invite">${noticeLine()}${inviteCodeCard()}<button type="button" class="btn pill" data-act="copy-invite"${attrIf(!link, "disabled")}>复制链接</button>${
    inviteLinkShown && link ? html`<p class="invite-link select" data-invite-link>${link}</p>` : ""
  }<h3 class="section">返佣明细</h3><section class="card rebate"><div><span>累计返佣</span>${total}</div><div><span>今日返佣</span><span>${todaySum(today)}</span></div></section><h3 class="section">今日返佣记录</h3>${rebateRows(today, "今日无返佣")}<h3 class="section">过往返佣记录</h3>${rebateRows(earlier, "暂无过往返佣")}${more}</div>`;
}

defineScreen("invite", { body: inviteBody });

// Through the clipboard interface, else the document's copy command on a hidden text area.
async function copyText(text) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch (_) {
    // Refused or unavailable: the fallback below.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.setAttribute("aria-hidden", "true");
  area.style.position = "fixed";
  area.style.left = "-9999px";
  area.style.top = "0";
  document.body.appendChild(area);
  try {
    area.select();
    return document.execCommand("copy") === true;
  } catch (_) {
    return false;
  } finally {
    area.remove();
  }
}

actions["copy-invite"] = async () => {
  const link = uiState.inviteLink.trim();
  if (!link) {
    showNotice(uiState.inviteGap || uiState.inviteError || "还没有可复制的邀请链接。", "error");
    return;
  }
  if (await copyText(link)) {
    showNotice("邀请链接已复制。", "ok");
    return;
  }
  inviteLinkShown = true;
  setNotice("复制失败，请手动选择链接。", "error");
  render();
};
