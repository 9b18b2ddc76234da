// The desktop program's command table as the page must call it: each command's argument keys
// and their kinds. command_table.test.js holds it against the program's own table.
//   text: a JSON string; integer: a JSON integer within signed 64 bits;
//   optionalText: a string, null or missing; integerList: an array of such integers.
const none = {};

export const COMMANDS = {
  logout: none,
  load_prefs: none,
  open_https: { url: "text" },
  load_local_profile: none,
  save_local_profile: { email: "text", nickname: "text", avatarDataUrl: "text" },
  load_connection_log: none,
  clear_connection_log: none,
  note_connection: { message: "text" },
  uninstall_tun_helper: none,
  snooze_notice: { id: "integer", day: "text" },
  check_app_update: { current: "text" },
  login: { email: "text", password: "text", apiBase: "text" },
  register: {
    email: "text",
    password: "text",
    confirmPassword: "text",
    emailCode: "text",
    inviteCode: "text",
    apiBase: "text",
  },
  forget: { email: "text", password: "text", confirmPassword: "text", emailCode: "text", apiBase: "text" },
  send_email_verify: { email: "text", apiBase: "text" },
  refresh_home: none,
  select_api_base: none,
  set_api_base: { apiBase: "text" },
  load_nodes: none,
  connect_kernel: { mode: "text", nodeName: "text" },
  disconnect_kernel: none,
  kernel_status: none,
  set_kernel_mode: { mode: "text" },
  test_proxy_delay: { name: "text" },
  probe_exits: { mode: "text" },
  load_plans: none,
  place_order: { planId: "integer", period: "text", couponCode: "optionalText" },
  check_coupon: { code: "text", planId: "integer", period: "text", listCents: "integer" },
  checkout_order: { tradeNo: "text", method: "integer" },
  check_order: { tradeNo: "text" },
  load_orders: none,
  load_order_detail: { tradeNo: "text" },
  cancel_order: { tradeNo: "text" },
  load_payment_methods: none,
  load_tickets: none,
  load_ticket: { id: "integer" },
  save_ticket: { subject: "text", level: "integer", message: "text" },
  reply_ticket: { id: "integer", message: "text" },
  close_ticket: { id: "integer" },
  load_invite: none,
  load_traffic_log: { offsetSecs: "integer", nowUnix: "integer" },
  load_notices: { today: "text", sessionHidden: "integerList" },
  dismiss_notice: { id: "integer" },
  note_notice_replay: { id: "integer", day: "text" },
};

const INT64_LIMIT = 2n ** 63n;

function isInt64(value) {
  return Number.isInteger(value) && BigInt(value) < INT64_LIMIT && BigInt(value) >= -INT64_LIMIT;
}

const KIND_CHECKS = {
  text: (v) => typeof v === "string",
  integer: isInt64,
  optionalText: (v) => v === undefined || v === null || typeof v === "string",
  integerList: (v) => Array.isArray(v) && v.every(isInt64),
};

// What is wrong with a call as the bridge would carry it (name and JSON-decoded arguments), or
// null. Stricter than the program, which ignores extra keys: the page sends exactly the table's.
export function checkCall(name, args) {
  if (!Object.prototype.hasOwnProperty.call(COMMANDS, name)) return `unknown command ${JSON.stringify(name)}`;
  if (args === null || typeof args !== "object" || Array.isArray(args)) {
    return `${name}: arguments are not an object: ${JSON.stringify(args)}`;
  }
  const spec = COMMANDS[name];
  for (const key of Object.keys(args)) {
    if (!Object.prototype.hasOwnProperty.call(spec, key)) return `${name}: unexpected key ${JSON.stringify(key)}`;
  }
  for (const [key, kind] of Object.entries(spec)) {
    if (!(key in args) && kind !== "optionalText") return `${name}: missing key ${JSON.stringify(key)}`;
    if (!KIND_CHECKS[kind](args[key])) {
      return `${name}: ${key} should be ${kind}, got ${JSON.stringify(args[key])}`;
    }
  }
  return null;
}
