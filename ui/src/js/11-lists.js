// The four list views (traffic, orders, tickets, invite): loading, freshness and their caches in
// local storage, kept per account and API base.

const LIST_MEMBERS = {
  traffic: {
    command: "load_traffic_log",
    args: () => ({
      offsetSecs: -new Date().getTimezoneOffset() * 60,
      nowUnix: Math.floor(Date.now() / 1000),
    }),
    freshMs: 300000,
    shown: () => uiState.screen === "dyn" && uiState.dynSegment === "traffic",
    noHost: "请在 Vorlanix 客户端中查看流量记录。",
    signedOut: "请先登录后再查看流量记录。",
    fallback: "流量记录读取失败。",
    ready: "trafficReady",
    error: "trafficError",
    fromReply: (r) => ({
      rows: Array.isArray(r.rows) ? r.rows.filter(isObject) : [],
      rawCount: typeof r.rawCount === "number" && Number.isFinite(r.rawCount) ? r.rawCount : 0,
      earliest: isMoment(r.earliest) ? r.earliest : null,
      latest: isMoment(r.latest) ? r.latest : null,
      paged: r.paged === true,
      total: typeof r.total === "number" && Number.isFinite(r.total) && r.total >= 0 ? r.total : null,
    }),
    cacheable: (d) => isObject(d) && Array.isArray(d.rows),
    take: (d) => {
      uiState.trafficRows = d.rows;
      uiState.trafficRawCount = d.rawCount ?? null;
      uiState.trafficEarliest = d.earliest ?? null;
      uiState.trafficLatest = d.latest ?? null;
      uiState.trafficPaged = d.paged === true;
      uiState.trafficTotal = d.total ?? null;
    },
    clear: () => {
      uiState.trafficRows = [];
      uiState.trafficRawCount = null;
      uiState.trafficEarliest = null;
      uiState.trafficLatest = null;
      uiState.trafficPaged = false;
      uiState.trafficTotal = null;
    },
  },
  orders: {
    command: "load_orders",
    args: () => ({}),
    freshMs: 120000,
    shown: () => uiState.screen === "orders",
    noHost: "请在 Vorlanix 客户端中查看订单。",
    signedOut: "",
    fallback: "订单读取失败。",
    ready: "ordersReady",
    error: "ordersError",
    fromReply: (r) => normalizeOrders(r.orders),
    cacheable: (d) => Array.isArray(d),
    take: (d) => {
      uiState.orders = normalizeOrders(d);
    },
    clear: () => {
      uiState.orders = [];
    },
  },
  tickets: {
    command: "load_tickets",
    args: () => ({}),
    freshMs: 120000,
    shown: () => uiState.screen === "tickets",
    noHost: "请在 Vorlanix 客户端中查看工单。",
    signedOut: "",
    fallback: "工单读取失败。",
    ready: "ticketsReady",
    error: "ticketsError",
    fromReply: (r) => (Array.isArray(r.tickets) ? r.tickets : []),
    cacheable: (d) => Array.isArray(d),
    take: (d) => {
      uiState.tickets = d;
    },
    clear: () => {
      uiState.tickets = [];
    },
  },
  invite: {
    command: "load_invite",
    args: () => ({}),
    freshMs: 300000,
    shown: () => uiState.screen === "invite",
    noHost: "请在 Vorlanix 客户端中查看邀请链接。",
    signedOut: "",
    fallback: "邀请链接读取失败。",
    ready: "inviteReady",
    error: "inviteError",
    fromReply: (r) => ({
      link: textOf(r.link),
      code: textOf(r.code),
      total: textOf(r.confirmedCommission),
      gap: textOf(r.gap),
      records: Array.isArray(r.records) ? r.records : [],
      recordsGap: textOf(r.recordsGap),
      recordsTotal: r.recordsTotal ?? null,
    }),
    cacheable: (d) => isObject(d) && Array.isArray(d.records),
    take: (d) => {
      uiState.inviteLink = textOf(d.link);
      uiState.inviteCode = textOf(d.code);
      uiState.inviteTotal = textOf(d.total);
      uiState.inviteGap = textOf(d.gap);
      uiState.inviteRecords = d.records;
      uiState.inviteRecordsGap = textOf(d.recordsGap);
      uiState.inviteRecordsTotal = d.recordsTotal ?? null;
    },
    clear: () => {
      uiState.inviteLink = "";
      uiState.inviteCode = "";
      uiState.inviteTotal = "";
      uiState.inviteGap = "";
      uiState.inviteRecords = [];
      uiState.inviteRecordsGap = "";
      uiState.inviteRecordsTotal = null;
    },
  },
};

const SCREEN_LISTS = { orders: "orders", tickets: "tickets", invite: "invite", dyn: "traffic" };

function listCacheKey(list) {
  return `vorla.screen.${list}.v1`;
}

// Empties a list's view: no data, ready, with the given error.
function settleListEmpty(list, error) {
  const m = LIST_MEMBERS[list];
  m.clear();
  uiState[m.ready] = true;
  uiState[m.error] = error;
}

function restoreList(list) {
  const m = LIST_MEMBERS[list];
  if (!uiState.loggedIn || !sessionView || !sessionView.email || uiState[m.ready]) return;
  const record = storageRead(listCacheKey(list));
  if (
    !isObject(record) ||
    record.v !== 1 ||
    record.email !== sessionView.email ||
    record.apiBase !== activeApiBase ||
    typeof record.fetchedAt !== "number" ||
    !m.cacheable(record.data)
  ) {
    return;
  }
  m.take(record.data);
  uiState[m.ready] = true;
  uiState[m.error] = "";
  listFetchedAt[list] = record.fetchedAt;
}

function restoreListCache(screen) {
  const list = SCREEN_LISTS[screen];
  if (list) restoreList(list);
}

function listIsFresh(list) {
  const at = listFetchedAt[list];
  return at > 0 && Date.now() - at < LIST_MEMBERS[list].freshMs;
}

function renderIfShown(list) {
  if (LIST_MEMBERS[list].shown()) render();
}

// mode: "open" (a fresh list is not reloaded), "fresh" (reload, keep what is shown) or "force"
// (reload and show the loading state).
async function loadListView(list, mode = "open") {
  const m = LIST_MEMBERS[list];
  if (!hostAvailable() || !uiState.loggedIn) {
    settleListEmpty(list, hostAvailable() ? m.signedOut : m.noHost);
    renderIfShown(list);
    return;
  }
  restoreList(list);
  const hadData = uiState[m.ready] && !uiState[m.error];
  if (mode === "open" && hadData && listIsFresh(list)) {
    renderIfShown(list);
    return;
  }
  const showLoading = mode === "force" || !hadData;
  const generation = ++listGenerations[list];
  if (showLoading) {
    uiState[m.ready] = false;
    uiState[m.error] = "";
    renderIfShown(list);
  }
  try {
    const reply = await callHost(m.command, m.args());
    if (listGenerations[list] !== generation) return;
    const r = isObject(reply) ? reply : {};
    if (r.relogin === true) {
      forceRelogin(r.message);
      return;
    }
    if (r.ok === true) {
      const data = m.fromReply(r);
      m.take(data);
      uiState[m.ready] = true;
      uiState[m.error] = "";
      listFetchedAt[list] = Date.now();
      storageWrite(listCacheKey(list), {
        v: 1,
        email: sessionView ? sessionView.email : "",
        apiBase: activeApiBase,
        fetchedAt: listFetchedAt[list],
        data,
      });
    } else if (showLoading) {
      settleListEmpty(list, isBlank(r.message) ? m.fallback : r.message);
    }
  } catch (err) {
    if (listGenerations[list] !== generation) return;
    if (showLoading) settleListEmpty(list, errorText(err));
  }
  renderIfShown(list);
}

function resetListViews() {
  for (const list of Object.keys(LIST_MEMBERS)) {
    LIST_MEMBERS[list].clear();
    uiState[LIST_MEMBERS[list].ready] = false;
    uiState[LIST_MEMBERS[list].error] = "";
    listFetchedAt[list] = 0;
  }
}
