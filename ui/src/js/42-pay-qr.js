// The payment data of kind "qr" drawn as a QR code under its text, with the qrcode-generator
// package that the asset table carries beside this script (the global `qrcode`). The drawing is
// an SVG of whole-pixel modules with a quiet zone of four, so a phone camera reads it from the
// screen; data the encoder cannot hold (or a page without the encoder) keeps the text alone.
//
// The encoder is loaded only when a checkout opens (or a code is asked for first), not with the
// page: most starts never pay, and the page shows sooner without it.

const QR_ENCODER_SRC = "/assets/qrcode-generator.js";
const QR_QUIET_MODULES = 4;
// The code is drawn at least this wide, in whole CSS pixels per module.
const QR_MIN_WIDTH = 224;

// The dark modules as one SVG path over a module grid, or null.
function qrModules(data) {
  if (typeof qrcode !== "function" || data === "") return null;
  try {
    // Byte mode of the UTF-8 text, so any payment text comes back exactly as sent.
    qrcode.stringToBytes = qrcode.stringToBytesFuncs["UTF-8"];
    const code = qrcode(0, "M");
    code.addData(data, "Byte");
    code.make();
    const count = code.getModuleCount();
    let d = "";
    for (let row = 0; row < count; row++) {
      for (let col = 0; col < count; col++) {
        if (code.isDark(row, col)) d += `M${col + QR_QUIET_MODULES} ${row + QR_QUIET_MODULES}h1v1h-1z`;
      }
    }
    return { count, d };
  } catch (_) {
    // Too long for a QR code: the text stays the only form.
    return null;
  }
}

// "idle" until the first load, then "loading", "ready" or "failed" (the text alone stays).
let qrEncoder = "idle";

function loadQrEncoder() {
  if (qrEncoder !== "idle") return;
  qrEncoder = "loading";
  const script = document.createElement("script");
  script.src = QR_ENCODER_SRC;
  script.onload = () => {
    qrEncoder = "ready";
    // A code asked for meanwhile was drawn as text only.
    if (lastQr.data) {
      lastQr = { data: null, markup: "" };
      render();
    }
  };
  script.onerror = () => {
    qrEncoder = "failed";
  };
  document.head.appendChild(script);
}

// The last drawing, kept: the payment screen renders again at every order check.
let lastQr = { data: null, markup: "" };

function payQrCode(data) {
  if (data !== "" && qrEncoder === "idle") loadQrEncoder();
  if (lastQr.data === data) return lastQr.markup;
  const modules = qrModules(data);
  let markup = "";
  if (modules) {
    const grid = modules.count + 2 * QR_QUIET_MODULES;
    const width = grid * Math.max(2, Math.ceil(QR_MIN_WIDTH / grid));
    markup = html`<div class="pay-qr-code"><svg role="img" aria-label="付款二维码" width="${width}" height="${width}" viewBox="0 0 ${grid} ${grid}" shape-rendering="crispEdges"><rect width="${grid}" height="${grid}" fill="#fff"/><path d="${modules.d}" fill="#000"/></svg></div>`;
  }
  lastQr = { data, markup };
  return markup;
}
