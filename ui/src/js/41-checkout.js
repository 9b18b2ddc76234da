// The checkout: period, coupon, payment method and payment; the order placed as soon as a period
// is chosen and replaced (the old one cancelled first) whenever its terms change; the 3000 ms
// order watch and the paid banner; continuing and cancelling an unpaid order.

const ORDER_WATCH_MS = 3000;

let ensuredOrderKey = "";
let orderWatchTimer = null;
let orderCheckInFlight = false;

function checkoutPlan() {
  return uiState.plans.find((p) => p.id === uiState.checkoutPlanId) || null;
}

function orderKey() {
  return `${uiState.checkoutPlanId}|${uiState.checkoutPeriod}|${uiState.couponCode}`;
}

function dropOrdersCache() {
  storageRemove(listCacheKey("orders"));
  listFetchedAt.orders = 0;
}

function listPriceCents() {
  const plan = checkoutPlan();
  const price = plan && uiState.checkoutPeriod ? plan.prices.find((p) => p.period === uiState.checkoutPeriod) : null;
  if (price) return moneyCents(price.amount);
  if (uiState.checkoutResume) return moneyCents(uiState.checkoutListAmount);
  return null;
}

function discountCents(list) {
  if (!uiState.couponCode || list === null) return 0;
  return Math.min(Math.max(0, uiState.couponOffCents), list);
}

function missingChoice() {
  if (!uiState.checkoutResume && !uiState.checkoutPeriod) return "请选择付款周期。";
  if (uiState.payMethodId === null) return "请选择支付方式。";
  return "";
}

function patchPayHint() {
  for (const el of document.querySelectorAll("[data-pay-hint]")) el.textContent = uiState.payHint;
}

function renderIfOnCheckout() {
  if (uiState.screen === "checkout") render();
}

// --- Resets ----------------------------------------------------------------------------------------

function stopOrderWatch() {
  if (orderWatchTimer !== null) clearInterval(orderWatchTimer);
  orderWatchTimer = null;
}

// Forgets the payment under way (the order stays unpaid on the service).
function stopPayment() {
  generations.payment += 1;
  stopOrderWatch();
  uiState.payTrade = "";
  uiState.payHint = "";
  uiState.payQr = "";
  uiState.payMethods = [];
  uiState.paySubmitting = false;
}

function resetCheckout() {
  uiState.checkoutPlanId = null;
  uiState.checkoutResume = false;
  uiState.checkoutTitle = "";
  uiState.checkoutPeriod = "";
  uiState.checkoutPeriodLabel = "";
  uiState.checkoutListAmount = "";
  uiState.couponDraft = "";
  uiState.couponCode = "";
  uiState.couponError = "";
  uiState.couponOffCents = 0;
  uiState.payMethodId = null;
  uiState.payQr = "";
  uiState.payHint = "";
  uiState.paySubmitting = false;
  ensuredOrderKey = "";
}

// --- Screen checkout ---------------------------------------------------------------------------------

function periodPicks(plan, prices) {
  const chosenListed = prices.some((p) => p.period === uiState.checkoutPeriod);
  if (prices.length > 0 && (chosenListed || !uiState.checkoutResume)) {
    const buttons = prices.map(
      (p) =>
        html`<button type="button" class="${p.period === uiState.checkoutPeriod ? "on" : ""}" data-act="checkout-period" data-period="${p.period}"><b>${p.label}</b><span>${withoutZeroCents(p.amount)}</span></button>`,
    );
    return html`<div class="period-picks">${buttons}</div>`;
  }
  return html`<p class="usage">${uiState.checkoutPeriodLabel || "待支付订单"}</p>`;
}

function payLines() {
  if (uiState.payMethods.length === 0) return html`<p class="empty">暂无可用支付方式</p>`;
  return uiState.payMethods.map((m) => {
    const on = m.id === uiState.payMethodId;
    const detail = textOf(m.detail);
    return html`<button type="button" class="pay-line${on ? " on" : ""}" data-act="checkout-method" data-id="${m.id}"${attrIf(on, "aria-pressed", "true")}><i class="radio"></i><span class="grow"><b>${m.name}</b>${detail ? html`<span class="sub">${detail}</span>` : ""}</span>${m.recommend === true ? html`<em>推荐</em>` : ""}</button>`;
  });
}

function payQrCard(extraClass = "") {
  if (!uiState.payQr) return "";
  return html`<section class="card${trusted(extraClass)}"><h2>扫码支付</h2><p class="pay-qr">${uiState.payQr}</p>${payQrCode(uiState.payQr)}</section>`;
}

function checkoutBody() {
  const plan = checkoutPlan();
  const prices = pricesOfBilling(plan, uiState.shopBill);
  const title = (plan && plan.name) || uiState.checkoutTitle || "套餐";
  const usage = plan ? `流量 ${plan.traffic}` : uiState.checkoutPeriodLabel;
  const list = listPriceCents();
  const off = discountCents(list);
  const hint = uiState.payHint || missingChoice();
  const blocked = missingChoice() !== "" || uiState.paySubmitting;
  const coupon = uiState.couponError
    ? html`<p class="pay-error">${uiState.couponError}</p>`
    : uiState.couponCode
      ? html`<p class="pay-off">已抵扣 ${formatMoney(off)}</p>`
      : "";
  return html`<div class="checkout">${noticeLine()}<section class="card checkout-plan"><h2>${title}</h2><p class="usage">${usage}</p></section><h3 class="section">付款周期</h3>${periodPicks(plan, prices)}<h3 class="section">优惠码</h3><div class="coupon-row"><input name="couponDraft" type="text" maxlength="32" placeholder="输入优惠码" autocomplete="off" spellcheck="false" value="${uiState.couponDraft}"><button type="button" class="btn" data-act="coupon-apply">使用</button></div>${coupon}<h3 class="section">支付方式</h3>${payLines()}${hint ? html`<p class="note" data-pay-hint>${hint}</p>` : ""}${payQrCard()}${uiState.payTrade ? html`<button type="button" class="text-chip" data-act="checkout-cancel">取消订单</button>` : ""}<div class="checkout-bar"><div><span class="k">应付</span><div class="due">${list === null ? "—" : formatMoney(list - off)}</div></div><button type="button" class="btn" data-act="checkout-pay"${attrIf(blocked, "disabled")}>去支付</button></div></div>`;
}

defineScreen("checkout", { body: checkoutBody });

// --- Starting a checkout --------------------------------------------------------------------------

async function loadPayMethods() {
  if (!hostAvailable()) return;
  try {
    const reply = await callHost("load_payment_methods");
    const r = isObject(reply) ? reply : {};
    if (r.relogin === true) {
      forceRelogin(r.message);
      return;
    }
    if (r.ok === true) {
      takePayMethods(Array.isArray(r.methods) ? r.methods : []);
    } else {
      uiState.payMethods = [];
      uiState.payHint = isBlank(r.message) ? "支付方式读取失败。" : r.message;
    }
  } catch (err) {
    uiState.payMethods = [];
    uiState.payHint = errorText(err);
  }
  renderIfOnCheckout();
}

function takePayMethods(methods) {
  uiState.payMethods = methods.filter(isObject);
  if (!uiState.payMethods.some((m) => m.id === uiState.payMethodId)) {
    const pick = uiState.payMethods.find((m) => m.recommend === true) || uiState.payMethods[0];
    uiState.payMethodId = pick ? pick.id : null;
  }
}

function startCheckout(planId) {
  const plan = uiState.plans.find((p) => p.id === planId);
  if (!plan) return;
  stopPayment();
  resetCheckout();
  uiState.checkoutPlanId = planId;
  uiState.checkoutTitle = plan.name;
  uiState.paidBanner = "";
  openScreen("checkout");
  loadPayMethods();
  const first = pricesOfBilling(plan, uiState.shopBill)[0];
  if (first) choosePeriod(first.period);
}

async function choosePeriod(key) {
  if (uiState.paySubmitting) return;
  const changed = key !== uiState.checkoutPeriod;
  uiState.checkoutPeriod = key;
  uiState.checkoutResume = false;
  if (changed && uiState.couponCode) await applyCoupon(false);
  await ensureOrder();
  renderIfOnCheckout();
}

// True when payTrade holds an order for the checkout's terms, placing (and first cancelling the
// order of other terms) as needed.
async function ensureOrder() {
  if (uiState.checkoutPlanId === null || !uiState.checkoutPeriod) {
    return uiState.checkoutResume && uiState.payTrade !== "";
  }
  const key = orderKey();
  if (uiState.payTrade && ensuredOrderKey === key) return true;
  if (uiState.payTrade) {
    let cancelled = null;
    try {
      cancelled = await callHost("cancel_order", { tradeNo: uiState.payTrade });
    } catch (err) {
      cancelled = { ok: false, message: "" };
    }
    if (!isObject(cancelled) || cancelled.ok !== true) {
      uiState.payHint = isObject(cancelled) && !isBlank(cancelled.message) ? cancelled.message : "原订单未能取消，价格未改。";
      return false;
    }
    uiState.payTrade = "";
    ensuredOrderKey = "";
    uiState.checkoutResume = false;
  }
  const planId = uiState.checkoutPlanId;
  const period = uiState.checkoutPeriod;
  const couponCode = uiState.couponCode;
  let r;
  try {
    const reply = await callHost("place_order", { planId, period, couponCode });
    r = isObject(reply) ? reply : {};
  } catch (err) {
    uiState.payHint = errorText(err);
    return false;
  }
  if (r.relogin === true) {
    forceRelogin(r.message);
    return false;
  }
  const tradeNo = textOf(r.tradeNo);
  if (tradeNo === "") {
    uiState.payHint = isBlank(r.message) ? "下单失败。" : r.message;
    return false;
  }
  dropOrdersCache();
  uiState.payTrade = tradeNo;
  ensuredOrderKey = `${planId}|${period}|${couponCode}`;
  uiState.checkoutResume = false;
  const methods = Array.isArray(r.methods) ? r.methods.filter(isObject) : [];
  if (methods.length > 0) takePayMethods(methods);
  if (r.ok !== true && uiState.payMethods.length === 0) {
    uiState.payHint = isBlank(r.message) ? "支付方式读取失败。" : r.message;
  }
  return true;
}

// --- Coupon ----------------------------------------------------------------------------------------

function removeCoupon() {
  uiState.couponCode = "";
  uiState.couponOffCents = 0;
}

async function applyCoupon(explicit) {
  const code = uiState.couponDraft.trim();
  if (code === "") {
    uiState.couponError = "请输入优惠码。";
    removeCoupon();
    if (explicit) renderIfOnCheckout();
    return;
  }
  if (uiState.checkoutPeriod === "" || uiState.checkoutPlanId === null) {
    uiState.couponError = uiState.checkoutResume ? "这笔待支付订单已锁定价格，不能再改优惠码。" : "请先选择付款周期。";
    renderIfOnCheckout();
    return;
  }
  const listCents = listPriceCents();
  if (listCents === null) {
    uiState.couponError = "无法计算应付金额。";
    renderIfOnCheckout();
    return;
  }
  let r;
  try {
    const reply = await callHost("check_coupon", {
      code,
      planId: uiState.checkoutPlanId,
      period: uiState.checkoutPeriod,
      listCents,
    });
    r = isObject(reply) ? reply : {};
  } catch (err) {
    uiState.couponError = errorText(err);
    renderIfOnCheckout();
    return;
  }
  if (r.relogin === true) {
    forceRelogin(r.message);
    return;
  }
  if (r.ok === true) {
    uiState.couponCode = code;
    uiState.couponOffCents = typeof r.offCents === "number" && Number.isFinite(r.offCents) ? r.offCents : 0;
    uiState.couponError = "";
    const placed = await ensureOrder();
    if (!placed && uiState.screen === "checkout") removeCoupon();
  } else {
    uiState.couponError = isBlank(r.message) ? "优惠码不可用。" : r.message;
    if (uiState.couponCode) {
      const previous = { code: uiState.couponCode, off: uiState.couponOffCents };
      removeCoupon();
      if (!(await ensureOrder())) {
        uiState.couponCode = previous.code;
        uiState.couponOffCents = previous.off;
      }
    }
  }
  renderIfOnCheckout();
}

// --- Paying and watching the order -------------------------------------------------------------------

const PAY_HINTS = {
  browser: "已在系统浏览器打开收银台。付完后回到这里即可。",
  qr: "请用支付应用扫描下面的内容。付完后可再次去支付，或取消订单。",
  other: "零元订单无需打开浏览器，正在确认开通。",
};

async function payNow() {
  if (uiState.paySubmitting) return;
  if (!uiState.checkoutResume && !uiState.checkoutPeriod) {
    uiState.payHint = "请选择付款周期。";
    render();
    return;
  }
  if (uiState.payMethodId === null) {
    uiState.payHint = "请选择支付方式。";
    render();
    return;
  }
  const generation = ++generations.payment;
  uiState.paySubmitting = true;
  uiState.payHint = "";
  render();
  const placed = await ensureOrder();
  if (generations.payment !== generation) return;
  if (!placed || !uiState.payTrade) {
    if (!uiState.payHint) uiState.payHint = "还不能支付。";
    uiState.paySubmitting = false;
    renderIfOnCheckout();
    return;
  }
  const tradeNo = uiState.payTrade;
  try {
    const reply = await callHost("checkout_order", { tradeNo, method: uiState.payMethodId });
    if (generations.payment === generation && uiState.payTrade === tradeNo) {
      const r = isObject(reply) ? reply : {};
      if (r.relogin === true) {
        forceRelogin(r.message);
        return;
      }
      if (r.ok === true) {
        uiState.payQr = r.kind === "qr" ? textOf(r.data) : "";
        uiState.payHint = PAY_HINTS[r.kind === "browser" || r.kind === "qr" ? r.kind : "other"];
        render();
        watchOrder(tradeNo);
      } else {
        uiState.payHint = isBlank(r.message) ? "发起支付失败。" : r.message;
        uiState.payQr = "";
        render();
      }
    }
  } catch (err) {
    if (generations.payment === generation) {
      uiState.payHint = errorText(err);
      render();
    }
  }
  if (generations.payment === generation) {
    uiState.paySubmitting = false;
    renderIfOnCheckout();
  }
}

function retryText(text) {
  let out = text;
  if (out.includes("无法还原") || /whitelist/i.test(out)) out += "（加密未加白）";
  if (!out.includes("可以再次去支付")) out += " 可以再次去支付，或取消订单。";
  return out;
}

async function checkOrderOnce(tradeNo) {
  if (orderCheckInFlight || uiState.payTrade !== tradeNo) return;
  orderCheckInFlight = true;
  try {
    const reply = await callHost("check_order", { tradeNo });
    if (uiState.payTrade !== tradeNo) return;
    const r = isObject(reply) ? reply : {};
    if (r.relogin === true) {
      stopPayment();
      forceRelogin(r.message);
      render();
    } else if (r.ok === true && r.action === "refresh") {
      stopPayment();
      render();
      finishPaid();
    } else if (r.ok === true && r.action === "cancelled") {
      stopPayment();
      setNotice("订单已取消。", "error");
      render();
    } else if (r.ok === true) {
      uiState.payHint = r.action === "processing" ? "开通中，请稍候。页面可以继续使用。" : "待支付。可以再次去支付，或取消订单。";
      patchPayHint();
    } else {
      uiState.payHint = retryText(isBlank(r.message) ? "订单状态未知。" : r.message);
      patchPayHint();
    }
  } catch (err) {
    if (uiState.payTrade !== tradeNo) return;
    uiState.payHint = retryText(errorText(err));
    patchPayHint();
  } finally {
    orderCheckInFlight = false;
  }
}

function watchOrder(tradeNo) {
  stopOrderWatch();
  checkOrderOnce(tradeNo);
  orderWatchTimer = setInterval(() => checkOrderOnce(tradeNo), ORDER_WATCH_MS);
}

async function finishPaid() {
  const title = uiState.checkoutTitle || (sessionView ? sessionView.plan : "");
  stopPayment();
  resetCheckout();
  dropOrdersCache();
  uiState.paidBanner = "";
  if (!uiState.loggedIn) {
    render();
    return;
  }
  uiState.screen = "sub";
  uiState.tab = "sub";
  render();
  const wasBusy = uiState.busy;
  await refreshAll();
  if (!uiState.loggedIn) return;
  uiState.paidBanner = (sessionView && !isBlank(sessionView.plan) ? sessionView.plan : "") || title || "套餐";
  uiState.paidRefreshOk = !wasBusy && uiState.noticeKind !== "error";
  clearNotice();
  uiState.screen = "sub";
  uiState.tab = "sub";
  render();
}

// --- Unpaid orders -----------------------------------------------------------------------------------

function findOrder(tradeNo) {
  const listed = uiState.orders.find((o) => o.tradeNo === tradeNo);
  if (listed) return listed;
  return uiState.orderDetail && uiState.orderDetail.tradeNo === tradeNo ? uiState.orderDetail : null;
}

function resumeOrder(tradeNo) {
  if (!requireHost()) return;
  const order = findOrder(tradeNo);
  stopPayment();
  resetCheckout();
  uiState.checkoutResume = true;
  uiState.payTrade = tradeNo;
  if (order) {
    uiState.checkoutPlanId = order.planId > 0 ? order.planId : null;
    uiState.checkoutPeriod = order.period;
    uiState.checkoutTitle = textOf(order.planName) || "待支付订单";
    uiState.checkoutPeriodLabel = `${textOf(order.periodLabel)} · ${textOf(order.amount)}`;
    uiState.checkoutListAmount = textOf(order.amount);
  } else {
    uiState.checkoutTitle = "待支付订单";
  }
  uiState.paidBanner = "";
  if (uiState.checkoutPlanId !== null && uiState.checkoutPeriod) ensuredOrderKey = orderKey();
  openScreen("checkout");
  loadPayMethods();
}

function cancelPendingOrder(tradeNo) {
  if (!requireHost()) return;
  runBusy(async () => {
    let r;
    try {
      const reply = await callHost("cancel_order", { tradeNo });
      r = isObject(reply) ? reply : {};
    } catch (err) {
      setNotice(errorText(err), "error");
      return;
    }
    if (r.ok === true) {
      const fromCheckout = uiState.screen === "checkout";
      uiState.orderDetail = null;
      stopPayment();
      resetCheckout();
      if (fromCheckout) openScreen("orders");
      setNotice(isBlank(r.message) ? "订单已取消。" : r.message, "ok");
      loadListView("orders", "fresh");
    } else {
      setNotice(isBlank(r.message) ? "取消失败。" : r.message, "error");
    }
  });
}

// --- Actions -------------------------------------------------------------------------------------

actions["checkout-period"] = (el) => {
  const key = el.getAttribute("data-period");
  if (key && !uiState.paySubmitting) choosePeriod(key);
};

actions["checkout-method"] = (el) => {
  const id = numberAttr(el, "data-id");
  if (id === null) return;
  uiState.payMethodId = id;
  render();
};

actions["coupon-apply"] = () => {
  if (!uiState.paySubmitting) applyCoupon(true);
};

actions["checkout-pay"] = () => payNow();

actions["checkout-cancel"] = () => {
  if (uiState.payTrade) cancelPendingOrder(uiState.payTrade);
};

actions["pay-stop"] = () => {
  stopPayment();
  render();
};

actions["order-pay"] = (el) => {
  const trade = el.getAttribute("data-trade");
  if (trade) resumeOrder(trade);
};

actions["order-cancel"] = (el) => {
  const trade = el.getAttribute("data-trade");
  if (trade) cancelPendingOrder(trade);
};
