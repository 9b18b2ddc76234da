// The shop (screen sub): the current plan, the plans for sale with their billing switch, the plan
// cache in local storage, and the money texts that the shop and the checkout share.

const PLAN_CACHE_KEY = "vorla.planCatalog.v2";
const PLAN_CACHE_FRESH_MS = 180000;

const PERIOD_KEYS = ["month_price", "quarter_price", "half_year_price", "year_price", "two_year_price", "three_year_price"];
const PRICE_SUFFIXES = {
  month_price: "/月",
  quarter_price: "/季",
  half_year_price: "/半年",
  year_price: "/年",
  two_year_price: "/两年",
  three_year_price: "/三年",
  onetime_price: "/一次性",
  reset_price: "/重置",
};

function billingOfKey(key) {
  if (PERIOD_KEYS.includes(key)) return "period";
  return key === "onetime_price" ? "metered" : "unknown";
}

// --- Money ---------------------------------------------------------------------------------------

// Cents of an amount text ("¥1,299.5" → 129950), or null without digits. Digits past the second
// decimal are dropped: the service prices in cents, so more can only be noise.
function moneyCents(text) {
  if (typeof text !== "string") return null;
  const m = /(\d+)(?:\.(\d{1,2}))?/.exec(text.replace(/,/g, ""));
  if (!m) return null;
  const cents = m[2] === undefined ? 0 : m[2].length === 1 ? Number(m[2]) * 10 : Number(m[2]);
  return Number(m[1]) * 100 + cents;
}

// "¥12.30"; with grouping, "¥1,234.50".
function formatMoney(cents, { grouped = false } = {}) {
  const n = Math.round(Math.abs(cents));
  let yuan = String(Math.floor(n / 100));
  if (grouped) yuan = yuan.replace(/\B(?=(\d{3})+$)/g, ",");
  return `${cents < 0 ? "-" : ""}¥${yuan}.${String(n % 100).padStart(2, "0")}`;
}

function withoutZeroCents(amount) {
  return textOf(amount).replace(/\.00$/, "");
}

// --- Plans and the cache --------------------------------------------------------------------------

function normalizePlan(plan) {
  const features = Array.isArray(plan.features)
    ? plan.features
        .filter((f) => isObject(f) && !isBlank(f.text))
        .map((f) => ({ text: f.text, supported: f.supported !== false }))
    : [];
  const prices = Array.isArray(plan.prices)
    ? plan.prices.filter(isObject).map((p) => ({
        period: textOf(p.period),
        label: textOf(p.label),
        amount: textOf(p.amount),
        billing: typeof p.billing === "string" && p.billing !== "" ? p.billing : billingOfKey(textOf(p.period)),
      }))
    : [];
  return { id: plan.id, name: textOf(plan.name), traffic: textOf(plan.traffic), features, prices };
}

function normalizePlans(list) {
  return Array.isArray(list) ? list.filter(isObject).map(normalizePlan) : [];
}

function dropPlanCache() {
  storageRemove(PLAN_CACHE_KEY);
}

// The stored catalogue when it is valid for the API base in force, else null.
function readPlanCache() {
  const record = storageRead(PLAN_CACHE_KEY);
  if (!isObject(record) || record.apiBase !== activeApiBase) return null;
  if (typeof record.fetchedAt !== "number" || !Array.isArray(record.plans)) return null;
  return record;
}

function pricesOfBilling(plan, billing) {
  return plan ? plan.prices.filter((p) => p.billing === billing) : [];
}

function fixBilling() {
  const has = (billing) => uiState.plans.some((p) => pricesOfBilling(p, billing).length > 0);
  if (has(uiState.shopBill)) return;
  uiState.shopBill = has("metered") && !has("period") ? "metered" : "period";
}

function renderIfOnSub() {
  if (uiState.screen === "sub") render();
}

async function loadPlanList(forced = false) {
  if (!hostAvailable() || !uiState.loggedIn) {
    uiState.plans = [];
    uiState.plansReady = true;
    uiState.plansError = hostAvailable() ? "" : "请在 Vorlanix 客户端中购买。";
    renderIfOnSub();
    return;
  }
  const cache = readPlanCache();
  const cached = cache ? normalizePlans(cache.plans) : [];
  if (cache && !forced && Date.now() - cache.fetchedAt < PLAN_CACHE_FRESH_MS) {
    uiState.plans = cached;
    uiState.plansReady = true;
    uiState.plansError = "";
    fixBilling();
    renderIfOnSub();
    return;
  }
  if (cached.length > 0) {
    uiState.plans = cached;
    uiState.plansReady = true;
    fixBilling();
  } else {
    uiState.plansReady = false;
    uiState.plansError = "";
  }
  renderIfOnSub();
  try {
    const reply = await callHost("load_plans");
    const r = isObject(reply) ? reply : {};
    if (r.relogin === true) {
      forceRelogin(r.message);
      return;
    }
    if (r.ok === true) {
      uiState.plans = normalizePlans(r.plans);
      storageWrite(PLAN_CACHE_KEY, { apiBase: activeApiBase, fetchedAt: Date.now(), plans: uiState.plans });
      uiState.plansError = "";
    } else {
      if (cached.length === 0) uiState.plans = [];
      uiState.plansError = isBlank(r.message) ? "套餐读取失败。" : r.message;
    }
  } catch (err) {
    if (cached.length === 0) uiState.plans = [];
    uiState.plansError = errorText(err);
  }
  uiState.plansReady = true;
  fixBilling();
  renderIfOnSub();
}

// --- Screen sub ------------------------------------------------------------------------------------

function paidBannerMarkup() {
  if (!uiState.paidBanner) return "";
  const foot = uiState.paidRefreshOk ? "流量与套餐已刷新" : "套餐还没刷新，请点右上角刷新。";
  return html`<div class="pay-ok" data-pay-ok><b>支付成功</b><p>已开通 ${uiState.paidBanner}</p><p>${foot}</p></div>`;
}

function currentPlanCard() {
  const usage = planUsage(uiState.traffic);
  return html`<section class="card plan-current"><h2>${planText(uiState.plan)}</h2><p class="usage">${usage.used} / ${usage.total}</p>${usageBar(usage.ratio)}<p class="foot">到期 ${expiryText(uiState.expires)}</p></section>`;
}

// The price a plan card shows for a billing: the month (or one-time) price, else the first one.
function shownPrice(plan, billing) {
  const prices = pricesOfBilling(plan, billing);
  const preferred = billing === "metered" ? "onetime_price" : "month_price";
  return prices.find((p) => p.period === preferred) || prices[0] || null;
}

function planCardMarkup(plan, billing) {
  const price = shownPrice(plan, billing);
  const features = plan.features.length
    ? html`<ul class="shop-features">${plan.features.map((f) => html`<li${f.supported ? "" : trusted(' class="off"')}>${f.text}</li>`)}</ul>`
    : "";
  return html`<section class="card shop-plan"><h2>${plan.name}</h2><p class="usage">流量 ${plan.traffic}</p>${features}<p class="shop-price">${withoutZeroCents(price.amount)}<span>${PRICE_SUFFIXES[price.period] || ""}</span></p><button type="button" class="buy" data-act="buy" data-plan="${plan.id}">购买</button></section>`;
}

function billSwitch() {
  const button = (bill, label) =>
    html`<button type="button" class="${uiState.shopBill === bill ? "on" : ""}" data-act="shop-bill" data-bill="${bill}">${label}</button>`;
  return html`<div class="seg" role="group" aria-label="计费方式">${button("period", "周期计费")}${button("metered", "按量计费")}</div>`;
}

function planListMarkup() {
  if (!uiState.plansReady) return html`<section class="card empty-card">正在读取套餐。</section>`;
  if (uiState.plansError && uiState.plans.length === 0) return html`<section class="card empty-card">${uiState.plansError}</section>`;
  const billing = uiState.shopBill;
  const shown = uiState.plans.filter((p) => pricesOfBilling(p, billing).length > 0);
  let list;
  if (shown.length > 0) list = shown.map((p) => planCardMarkup(p, billing));
  else if (billing === "metered") list = html`<section class="card muted-empty">暂时没有可购买的按量套餐，过后再来看一下。</section>`;
  else list = html`<section class="card empty-card">这个计费方式暂无在售套餐。</section>`;
  const unknown = uiState.plans.filter((p) => !p.prices.some((x) => x.billing === "period" || x.billing === "metered"));
  return html`${uiState.plansError ? html`<p class="note">${uiState.plansError}</p>` : ""}${billSwitch()}${list}${
    unknown.length ? html`<p class="note">Unknown：${unknown.map((p) => p.name).join("、")}。plan/fetch 没有周期价格，也没有 onetime_price。</p>` : ""
  }`;
}

function subBody() {
  return html`<div class="stack">${noticeLine()}${paidBannerMarkup()}<h3 class="section">当前套餐</h3>${currentPlanCard()}<button type="button" class="orders-jump" data-act="go" data-to="orders">我的订单</button><h3 class="section">购买套餐</h3>${planListMarkup()}</div>`;
}

defineScreen("sub", { body: subBody });

actions["shop-bill"] = (el) => {
  const bill = el.getAttribute("data-bill");
  if (bill !== "period" && bill !== "metered") return;
  uiState.shopBill = bill;
  render();
};

actions.buy = (el) => {
  const id = numberAttr(el, "data-plan");
  if (id !== null) startCheckout(id);
};
