// The order list with its filters and detail, and the payment under way shown above it.

const ORDER_FILTERS = [
  ["all", "全部", "暂无订单"],
  ["paid", "已支付", "暂无已支付订单"],
  ["cancelled", "已取消", "暂无已取消订单"],
];

function normalizeOrders(list) {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((o) => ({
    ...o,
    planId: typeof o.planId === "number" && Number.isFinite(o.planId) ? o.planId : 0,
    period: typeof o.period === "string" ? o.period : "",
  }));
}

function orderPasses(order, filter) {
  if (filter === "paid") return order.status === 3 || order.status === 4;
  if (filter === "cancelled") return order.status === 2;
  return true;
}

function orderActions(order) {
  if (order.status !== 0) return "";
  return html`<div class="order-actions"><button type="button" data-act="order-pay" data-trade="${order.tradeNo}">继续支付</button><button type="button" data-act="order-cancel" data-trade="${order.tradeNo}">取消订单</button></div>`;
}

function orderCard(order) {
  return html`<section class="card order-card"><button type="button" class="order-open" data-act="order-open" data-trade="${order.tradeNo}"><span class="grow"><span class="name">${order.planName}</span><span class="desc">${order.tradeNo} · ${order.periodLabel} · ${order.amount}</span></span><span class="order-status">${order.statusLabel}</span></button>${orderActions(order)}</section>`;
}

function orderDetailBody(order) {
  return html`<div class="stack">${noticeLine()}<button type="button" class="text-chip" data-act="order-back">返回列表</button><section class="card order-card"><h2>${order.planName}</h2><p class="usage">${order.statusLabel}</p><p class="desc">${order.tradeNo}</p><p class="desc">${order.periodLabel} · ${order.amount}</p><p class="foot">${order.created}</p>${orderActions(order)}</section></div>`;
}

function ordersListMarkup() {
  if (!uiState.ordersReady) return html`<p class="empty">正在读取订单。</p>`;
  if (uiState.ordersError) return html`<p class="empty">${uiState.ordersError}</p>`;
  const filter = ORDER_FILTERS.find(([id]) => id === uiState.orderFilter) || ORDER_FILTERS[0];
  const shown = uiState.orders.filter((o) => orderPasses(o, filter[0]));
  if (shown.length === 0) return html`<p class="empty">${filter[2]}</p>`;
  return shown.map(orderCard);
}

function paymentUnderWay() {
  if (!uiState.payHint) return "";
  return html`<p class="note" data-pay-hint>${uiState.payHint}</p><button type="button" class="text-chip" data-act="pay-stop">停止等待</button>${payQrCard(" shop-plan")}`;
}

function ordersBody() {
  if (uiState.orderDetail) return orderDetailBody(uiState.orderDetail);
  const chips = ORDER_FILTERS.map(
    ([id, label]) =>
      html`<button type="button" class="chip${uiState.orderFilter === id ? " on" : ""}" data-act="order-filter" data-filter="${id}">${label}</button>`,
  );
  return html`<div class="stack">${noticeLine()}<div class="chips">${chips}</div>${paymentUnderWay()}${ordersListMarkup()}</div>`;
}

defineScreen("orders", { body: ordersBody });

actions["order-filter"] = (el) => {
  const filter = el.getAttribute("data-filter");
  if (!ORDER_FILTERS.some(([id]) => id === filter)) return;
  uiState.orderFilter = filter;
  render();
};

actions["order-open"] = (el) => {
  const tradeNo = el.getAttribute("data-trade");
  if (!tradeNo || !requireHost()) return;
  runBusy(async () => {
    let r;
    try {
      const reply = await callHost("load_order_detail", { tradeNo });
      r = isObject(reply) ? reply : {};
    } catch (err) {
      setNotice(errorText(err), "error");
      return;
    }
    if (r.relogin === true) {
      forceRelogin(r.message);
      return;
    }
    if (r.ok !== true || !isObject(r.order)) {
      setNotice(isBlank(r.message) ? "订单详情读取失败。" : r.message, "error");
      return;
    }
    uiState.orderDetail = normalizeOrders([r.order])[0];
  });
};

actions["order-back"] = () => {
  uiState.orderDetail = null;
  render();
};
