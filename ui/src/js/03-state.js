// The page's one state object and the module-level values kept beside it. Everything shown is
// read from here; every change is followed by a render or an in-place patch.

const fields = {
  email: "",
  password: "",
  registerEmail: "",
  registerPassword: "",
  registerConfirm: "",
  registerCode: "",
  forgetEmail: "",
  forgetPassword: "",
  forgetConfirm: "",
  forgetCode: "",
  apiBase: BUILTIN_API_BASE,
};

const uiState = {
  // Navigation and account.
  loggedIn: false,
  auth: "login",
  tab: "home",
  screen: "auth",
  busy: false,
  cooldown: 0,
  refreshedAt: null,
  now: Date.now(),
  email: "",
  plan: "",
  traffic: "",
  expires: "",
  resetDay: "",
  kernel: KERNEL_IDLE_TEXT,
  fields,
  // Notice line and dialogs.
  notice: "",
  noticeKind: "idle",
  logoutOpen: false,
  nickOpen: false,
  nickDraft: "",
  connClearOpen: false,
  updateOpen: false,
  updateLatest: "",
  updateDownloadUrl: "",
  // Kernel panel.
  mode: "rule",
  appliedMode: null,
  advancedOpen: false,
  kernelPhase: "off",
  kernelMessage: "",
  connectedAt: null,
  uploadRate: "0 KB/s",
  downloadRate: "0 KB/s",
  uploadBps: 0,
  downloadBps: 0,
  uploadTotal: "—",
  downloadTotal: "—",
  proxyConnections: null,
  directConnections: null,
  memoryBytes: null,
  dnsMode: "",
  directExit: "",
  proxyExit: "",
  // Nodes.
  selectedNodeId: "auto",
  nodes: [],
  nodesReady: false,
  nodesError: "",
  delays: Object.create(null),
  // Activity.
  dynSegment: "logs",
  connEvents: [],
  connReady: false,
  connError: "",
  trafficRows: [],
  trafficReady: false,
  trafficError: "",
  trafficRawCount: null,
  trafficEarliest: null,
  trafficLatest: null,
  trafficTotal: null,
  trafficPaged: false,
  // Shop and checkout.
  plans: [],
  plansReady: false,
  plansError: "",
  shopBill: "period",
  checkoutPlanId: null,
  checkoutResume: false,
  checkoutTitle: "",
  checkoutPeriod: "",
  checkoutPeriodLabel: "",
  checkoutListAmount: "",
  couponDraft: "",
  couponCode: "",
  couponError: "",
  couponOffCents: 0,
  payMethods: [],
  payMethodId: null,
  payTrade: "",
  payHint: "",
  payQr: "",
  paySubmitting: false,
  paidBanner: "",
  paidRefreshOk: false,
  // Orders.
  orderFilter: "all",
  orders: [],
  ordersReady: false,
  ordersError: "",
  orderDetail: null,
  // Tickets.
  tickets: [],
  ticketsReady: false,
  ticketsError: "",
  ticketDetail: null,
  ticketMessages: [],
  ticketCompose: false,
  ticketSubject: "",
  ticketBody: "",
  ticketReply: "",
  ticketLevel: 0,
  // Invitations.
  inviteLink: "",
  inviteCode: "",
  inviteTotal: "",
  inviteGap: "",
  inviteReady: false,
  inviteError: "",
  inviteRecords: [],
  inviteRecordsGap: "",
  inviteRecordsTotal: null,
  // Profile.
  localNick: "",
  localAvatar: "",
  profileEmail: "",
  // Notice board.
  boardItems: [],
  boardDismissed: [],
  boardModalId: null,
  boardDetailId: null,
  boardFrom: "list",
};

// The snapshot of the last accepted account reply (null when signed out) and the API base that
// keys the page's caches.
let sessionView = null;
let activeApiBase = BUILTIN_API_BASE;

// Until start-up has its first answers the page shows the start screen (never the sign-in form
// to a user who may be signed in).
let booting = true;

// Power operations: "idle", "up" (connect under way) or "down" (disconnect under way).
let powerState = "idle";

// Generation counters: a reply whose counter moved since its request began changes nothing.
const generations = { kernel: 0, delay: 0, exits: 0, notice: 0, payment: 0 };
const listGenerations = { traffic: 0, orders: 0, tickets: 0, invite: 0 };
const listFetchedAt = { traffic: 0, orders: 0, tickets: 0, invite: 0 };
let statusPollInFlight = false;

// Notice ids put off during this page's life; the popup shown again today.
const sessionHidden = [];
let replayedModalId = null;

let cooldownTimer = null;

// Pull to refresh.
const pull = { state: "idle", distance: 0, drag: null };

// Tab fade and the power button's pulse.
let lastRenderedTab = null;
let fadingTab = null;
let pulseDeadline = 0;
