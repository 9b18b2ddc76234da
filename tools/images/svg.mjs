// Small SVG building blocks for the region flags: rectangles, stripes, stars, circles, crosses.
// Every drawing is ours, made from each flag's published geometry; numbers are rounded so that
// the files stay short and the output is byte-for-byte repeatable.

export const r2 = (n) => Math.round(n * 100) / 100;

export function rect(x, y, w, h, fill, extra = "") {
  return `<rect x="${r2(x)}" y="${r2(y)}" width="${r2(w)}" height="${r2(h)}" fill="${fill}"${extra}/>`;
}

export function circle(cx, cy, r, fill, extra = "") {
  return `<circle cx="${r2(cx)}" cy="${r2(cy)}" r="${r2(r)}" fill="${fill}"${extra}/>`;
}

export function poly(points, fill, extra = "") {
  return `<polygon points="${points.map(([x, y]) => `${r2(x)},${r2(y)}`).join(" ")}" fill="${fill}"${extra}/>`;
}

export function path(d, fill, extra = "") {
  return `<path d="${d}" fill="${fill}"${extra}/>`;
}

// Points of a star: n tips on radius r, inner corners on radius r * inner; the first tip points
// at `angle` degrees (0 = up, clockwise).
export function starPoints(cx, cy, r, { n = 5, inner = 0.382, angle = 0 } = {}) {
  const out = [];
  for (let i = 0; i < n * 2; i++) {
    const a = ((angle + (i * 180) / n) * Math.PI) / 180;
    const rr = i % 2 === 0 ? r : r * inner;
    out.push([cx + rr * Math.sin(a), cy - rr * Math.cos(a)]);
  }
  return out;
}

export function star(cx, cy, r, fill, options = {}) {
  return poly(starPoints(cx, cy, r, options), fill, options.extra || "");
}

// Equal horizontal stripes over the whole field.
export function hStripes(w, h, colors) {
  const band = h / colors.length;
  return colors.map((c, i) => rect(0, i * band, w, band + (i < colors.length - 1 ? 0.5 : 0), c)).join("");
}

// Equal vertical stripes.
export function vStripes(w, h, colors) {
  const band = w / colors.length;
  return colors.map((c, i) => rect(i * band, 0, band + (i < colors.length - 1 ? 0.5 : 0), h, c)).join("");
}

// Horizontal bands of the given relative heights.
export function hBands(w, h, bands) {
  const total = bands.reduce((s, [, part]) => s + part, 0);
  let y = 0;
  return bands
    .map(([color, part], i) => {
      const bh = (h * part) / total;
      const out = rect(0, y, w, bh + (i < bands.length - 1 ? 0.5 : 0), color);
      y += bh;
      return out;
    })
    .join("");
}

// A Nordic cross: the vertical bar's left edge at `x`, the horizontal bar's top at `y`.
export function nordicCross(w, h, x, y, width, fill) {
  return rect(x, 0, width, h, fill) + rect(0, y, w, width, fill);
}

// A crescent: the disc (cx, cy, r) less the disc (cx + dx, cy, r2).
export function crescent(cx, cy, r, dx, rInner, fill, id) {
  return (
    `<mask id="${id}"><rect x="${r2(cx - r - 1)}" y="${r2(cy - r - 1)}" width="${r2(2 * r + 2)}" height="${r2(2 * r + 2)}" fill="#fff"/>` +
    `${circle(cx + dx, cy, rInner, "#000")}</mask>${circle(cx, cy, r, fill, ` mask="url(#${id})"`)}`
  );
}

// A sun: a disc with `n` triangular rays between radius rIn and rOut.
export function sun(cx, cy, disc, rIn, rOut, n, fill, halfWidthDeg = 6) {
  let rays = "";
  for (let i = 0; i < n; i++) {
    const a = (i * 360) / n;
    const at = (deg, rr) => {
      const rad = (deg * Math.PI) / 180;
      return [cx + rr * Math.sin(rad), cy - rr * Math.cos(rad)];
    };
    rays += poly([at(a - halfWidthDeg, rIn), at(a, rOut), at(a + halfWidthDeg, rIn)], fill);
  }
  return rays + circle(cx, cy, disc, fill);
}

// The Union Flag in a w by h box at the origin (w = 2h); `id` keeps its clip paths apart.
export function unionFlag(w, h, id) {
  const s = h / 30;
  return (
    `<g transform="scale(${r2(s)})"><clipPath id="${id}s"><rect width="60" height="30"/></clipPath>` +
    `<clipPath id="${id}t"><path d="M30,15h30v15zv15h-30zh-30v-15zv-15h30z"/></clipPath>` +
    `<g clip-path="url(#${id}s)"><rect width="60" height="30" fill="#012169"/>` +
    `<path d="M0,0L60,30M60,0L0,30" stroke="#fff" stroke-width="6"/>` +
    `<path d="M0,0L60,30M60,0L0,30" clip-path="url(#${id}t)" stroke="#C8102E" stroke-width="4"/>` +
    `<path d="M30,0v30M0,15h60" stroke="#fff" stroke-width="10"/>` +
    `<path d="M30,0v30M0,15h60" stroke="#C8102E" stroke-width="6"/></g></g>`
  );
}

export function svg(w, h, body) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}">${body}</svg>\n`;
}
