// The page's script, joined from the files of this folder in name order into one module
// (ui/asset-table.txt). Each file keeps one concern; they share the module's top-level scope.
//
// Constants. Values between "@" signs are build settings filled in when the asset table is
// generated, so the page's built-in API base is the desktop program's default.
const BUILTIN_API_BASE = "@VORLA_DEFAULT_API_BASE@";
const VERSION_TEXT = "v0.2.1";
// The product's web site (terms, privacy) and the service's download page, which the update check
// also falls back to; one host, a build setting.
const WEB_SITE = "https://@VORLA_WEB_SITE_HOST@";
const TERMS_URL = `${WEB_SITE}/terms`;
const PRIVACY_URL = `${WEB_SITE}/privacy`;
const DOWNLOAD_PAGE_URL = `${WEB_SITE}/download/`;
const CODE_COOLDOWN_SECONDS = 60;
const PULL_THRESHOLD_PX = 64;
const MODES = ["rule", "global", "tun"];
const MODE_LABELS = { rule: "规则", global: "全局", tun: "TUN" };
const KERNEL_IDLE_TEXT = "未连接。mihomo 尚未启动。";
const NO_HOST_TEXT = "请在 Vorlanix 客户端中操作。";

// The 14 screens that navigation and the address fragment accept (the sign-in screen "auth"
// is not one of them).
const SCREEN_IDS = [
  "home", "nodes", "sub", "checkout", "dyn", "me", "settings",
  "orders", "tickets", "invite", "notices", "about", "terms", "privacy",
];

// Region codes that have a flag image; any other code shows "other". A code reaches an image
// path only through this list.
const FLAG_CODES = new Set([
  "ae", "ar", "at", "au", "bd", "bh", "bn", "br", "ca", "ch", "cl", "cn", "co", "cz", "de", "dk",
  "eg", "es", "fi", "fr", "gb", "gr", "hk", "hu", "id", "ie", "il", "in", "it", "jp", "kh", "kr",
  "kw", "kz", "la", "lk", "mm", "mn", "mo", "mx", "my", "ng", "nl", "no", "np", "nz", "om", "pa",
  "pe", "ph", "pk", "pl", "pt", "qa", "ro", "ru", "sa", "se", "sg", "th", "tr", "tw", "ua", "us",
  "vn", "za",
]);
