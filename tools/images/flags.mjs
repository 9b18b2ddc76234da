// The region flags, each drawn from its geometry in its own proportions. Emblems too intricate
// for a 32-pixel disc (coats of arms, script, animals) are simplified to recognisable shapes.
import {
  circle, crescent, hBands, hStripes, nordicCross, path, poly, r2, rect, star, starPoints, sun, svg, unionFlag, vStripes,
} from "./svg.mjs";

const RED = "#DA291C";
const WHITE = "#FFFFFF";
const GOLD = "#FFCD00";

const F = {};

// --- Simple stripes ------------------------------------------------------------------------------
F.at = () => svg(900, 600, hStripes(900, 600, ["#C8102E", WHITE, "#C8102E"]));
F.de = () => svg(1000, 600, hStripes(1000, 600, ["#000000", "#DD0000", "#FFCE00"]));
F.fr = () => svg(900, 600, vStripes(900, 600, ["#002395", WHITE, "#ED2939"]));
F.hu = () => svg(1200, 600, hStripes(1200, 600, ["#CE2939", WHITE, "#477050"]));
F.id = () => svg(900, 600, hStripes(900, 600, ["#FF0000", WHITE]));
F.ie = () => svg(1200, 600, vStripes(1200, 600, ["#169B62", WHITE, "#FF883E"]));
F.it = () => svg(900, 600, vStripes(900, 600, ["#009246", WHITE, "#CE2B37"]));
F.nl = () => svg(900, 600, hStripes(900, 600, ["#AE1C28", WHITE, "#21468B"]));
F.ng = () => svg(1200, 600, vStripes(1200, 600, ["#008751", WHITE, "#008751"]));
F.pe = () => svg(900, 600, vStripes(900, 600, ["#D91023", WHITE, "#D91023"]));
F.pl = () => svg(960, 600, hStripes(960, 600, [WHITE, "#DC143C"]));
F.ro = () => svg(900, 600, vStripes(900, 600, ["#002B7F", "#FCD116", "#CE1126"]));
F.ru = () => svg(900, 600, hStripes(900, 600, [WHITE, "#0039A6", "#D52B1E"]));
F.ua = () => svg(900, 600, hStripes(900, 600, ["#0057B7", "#FFD700"]));
F.th = () => svg(900, 600, hBands(900, 600, [["#A51931", 1], [WHITE, 1], ["#2D2A4A", 2], [WHITE, 1], ["#A51931", 1]]));
F.co = () => svg(900, 600, hBands(900, 600, [["#FCD116", 2], ["#003893", 1], ["#CE1126", 1]]));

// --- Nordic crosses ------------------------------------------------------------------------------
F.dk = () => svg(740, 560, rect(0, 0, 740, 560, "#C8102E") + nordicCross(740, 560, 240, 240, 80, WHITE));
F.se = () => svg(960, 600, rect(0, 0, 960, 600, "#006AA7") + nordicCross(960, 600, 300, 240, 120, "#FECC00"));
F.fi = () => svg(900, 550, rect(0, 0, 900, 550, WHITE) + nordicCross(900, 550, 250, 200, 150, "#002F6C"));
F.no = () =>
  svg(880, 640, rect(0, 0, 880, 640, "#BA0C2F") + nordicCross(880, 640, 240, 240, 160, WHITE) + nordicCross(880, 640, 280, 280, 80, "#00205B"));

// --- Discs and single emblems ----------------------------------------------------------------------
F.jp = () => svg(900, 600, rect(0, 0, 900, 600, WHITE) + circle(450, 300, 180, "#BC002D"));
F.bd = () => svg(1000, 600, rect(0, 0, 1000, 600, "#006A4E") + circle(450, 300, 200, "#F42A41"));
F.la = () => svg(900, 600, hBands(900, 600, [["#CE1126", 1], ["#002868", 2], ["#CE1126", 1]]) + circle(450, 300, 120, WHITE));
F.ch = () => svg(600, 600, rect(0, 0, 600, 600, RED) + rect(250, 120, 100, 360, WHITE) + rect(120, 250, 360, 100, WHITE));
F.vn = () => svg(900, 600, rect(0, 0, 900, 600, "#DA251D") + star(450, 300, 180, "#FFFF00"));
F.cn = () => {
  const big = star(150, 150, 90, "#FFDE00");
  const small = [
    [300, 60, -121],
    [360, 120, -98],
    [360, 210, -74],
    [300, 270, -51],
  ]
    .map(([x, y, a]) => star(x, y, 30, "#FFDE00", { angle: a + 180 }))
    .join("");
  return svg(900, 600, rect(0, 0, 900, 600, "#EE1C25") + big + small);
};
F.tr = () =>
  svg(900, 600, rect(0, 0, 900, 600, "#E30A17") + crescent(337.5, 300, 150, 37.5, 120, WHITE, "trc") + star(525, 300, 75, WHITE, { angle: -90 }));
F.pk = () =>
  svg(
    900,
    600,
    rect(0, 0, 900, 600, "#01411C") +
      rect(0, 0, 225, 600, WHITE) +
      crescent(562.5, 300, 180, 60, 165, WHITE, "pkc") +
      star(660, 225, 60, WHITE, { angle: 45 }),
  );
F.sg = () => {
  const stars = [0, 1, 2, 3, 4]
    .map((i) => {
      const a = (i * 72 * Math.PI) / 180;
      return star(225 + 60 * Math.sin(a), 150 - 60 * Math.cos(a), 21, WHITE);
    })
    .join("");
  return svg(900, 600, rect(0, 0, 900, 300, "#EF3340") + rect(0, 300, 900, 300, WHITE) + crescent(150, 150, 110, 40, 100, WHITE, "sgc") + stars);
};
F.mm = () => svg(900, 600, hStripes(900, 600, ["#FECB00", "#34B233", "#EA2839"]) + star(450, 330, 240, WHITE));
F.il = () => {
  const tri = (flip) => {
    const cy = 320;
    const r = 110;
    const pts = [0, 120, 240].map((d) => {
      const a = ((d + (flip ? 180 : 0)) * Math.PI) / 180;
      return [440 + r * Math.sin(a), cy - r * Math.cos(a)];
    });
    return poly(pts, "none", ' stroke="#0038B8" stroke-width="22" stroke-linejoin="miter"');
  };
  return svg(880, 640, rect(0, 0, 880, 640, WHITE) + rect(0, 60, 880, 100, "#0038B8") + rect(0, 480, 880, 100, "#0038B8") + tri(false) + tri(true));
};
F.in = () => {
  let spokes = "";
  for (let i = 0; i < 24; i++) {
    const a = (i * 15 * Math.PI) / 180;
    spokes += `<line x1="450" y1="300" x2="${r2(450 + 84 * Math.sin(a))}" y2="${r2(300 - 84 * Math.cos(a))}"/>`;
  }
  return svg(
    900,
    600,
    hStripes(900, 600, ["#FF9933", WHITE, "#138808"]) +
      `<g stroke="#000080" stroke-width="6" fill="none"><circle cx="450" cy="300" r="88" stroke-width="12"/>${spokes}</g>` +
      circle(450, 300, 16, "#000080"),
  );
};
F.kr = () => {
  const bar = (x, y, w) => rect(x, y, w, 25, "#000");
  // One trigram: three rows, each whole or broken, rotated about the centre.
  const trigram = (angle, rows) => {
    let bars = "";
    rows.forEach((whole, i) => {
      const y = -75 + i * 50;
      bars += whole ? bar(-75, y, 150) : bar(-75, y, 68) + bar(7, y, 68);
    });
    return `<g transform="translate(450 300) rotate(${angle}) translate(0 -225)">${bars}</g>`;
  };
  const taegeuk =
    `<g transform="translate(450 300) rotate(33.69)">` +
    path("M-150,0A150,150 0 0 1 150,0A75,75 0 0 1 0,0A75,75 0 0 0 -150,0Z", "#CD2E3A") +
    path("M-150,0A150,150 0 0 0 150,0A75,75 0 0 0 0,0A75,75 0 0 1 -150,0Z", "#0047A0") +
    `</g>`;
  return svg(
    900,
    600,
    rect(0, 0, 900, 600, WHITE) + taegeuk + trigram(-56.31, [1, 1, 1]) + trigram(56.31, [0, 1, 0]) + trigram(123.69, [0, 0, 0]) + trigram(-123.69, [1, 0, 1]),
  );
};
F.ca = () => {
  const leaf = [
    [0, -190], [28, -138], [60, -154], [46, -66], [100, -122], [112, -92], [170, -104], [148, -44], [178, -32],
    [84, 40], [98, 78], [8, 66], [10, 150], [-10, 150], [-8, 66], [-98, 78], [-84, 40], [-178, -32], [-148, -44],
    [-170, -104], [-112, -92], [-100, -122], [-46, -66], [-60, -154], [-28, -138],
  ].map(([x, y]) => [600 + x, 310 + y]);
  return svg(1200, 600, vStripes(1200, 600, ["#D80621", WHITE, WHITE, "#D80621"]) + poly(leaf, "#D80621"));
};
F.cl = () => svg(900, 600, rect(0, 0, 900, 300, WHITE) + rect(0, 300, 900, 300, "#D52B1E") + rect(0, 0, 300, 300, "#0039A6") + star(150, 150, 75, WHITE));
F.cz = () => svg(900, 600, rect(0, 0, 900, 300, WHITE) + rect(0, 300, 900, 300, "#D7141A") + poly([[0, 0], [450, 300], [0, 600]], "#11457E"));
F.gr = () => {
  const stripes = hStripes(900, 600, Array.from({ length: 9 }, (_, i) => (i % 2 ? WHITE : "#0D5EAF")));
  const canton = rect(0, 0, 333.33, 333.33, "#0D5EAF") + rect(133.33, 0, 66.67, 333.33, WHITE) + rect(0, 133.33, 333.33, 66.67, WHITE);
  return svg(900, 600, stripes + canton);
};
F.ae = () => svg(1200, 600, hStripes(1200, 600, ["#00732F", WHITE, "#000000"]) + rect(0, 0, 300, 600, "#FF0000"));
F.kw = () =>
  svg(1200, 600, hStripes(1200, 600, ["#007A3D", WHITE, "#CE1126"]) + poly([[0, 0], [300, 200], [300, 400], [0, 600]], "#000000"));
F.bh = () => {
  const pts = [[0, 0], [300, 0]];
  for (let i = 0; i < 5; i++) pts.push([450, 60 + i * 120], [300, 120 + i * 120]);
  pts.push([0, 600]);
  return svg(1000, 600, rect(0, 0, 1000, 600, "#CE1126") + poly(pts, WHITE));
};
F.qa = () => {
  const pts = [[0, 0], [320, 0]];
  const tooth = 440 / 9;
  for (let i = 0; i < 9; i++) pts.push([440, tooth * i + tooth / 2], [320, tooth * (i + 1)]);
  pts.push([0, 440]);
  return svg(1120, 440, rect(0, 0, 1120, 440, "#8A1538") + poly(pts, WHITE));
};
F.om = () => {
  const khanjar =
    `<g fill="${WHITE}">` +
    path("M96,40 l8,0 l2,70 q-6,24 -6,40 l-4,0 q0,-16 -6,-40z", WHITE) +
    rect(70, 70, 60, 10, WHITE) +
    `<path d="M50,55 q50,70 100,0" fill="none" stroke="${WHITE}" stroke-width="9"/>` +
    `<path d="M150,55 q-50,70 -100,0" fill="none" stroke="${WHITE}" stroke-width="9"/></g>`;
  return svg(1200, 600, hStripes(1200, 600, [WHITE, "#DB161B", "#008000"]) + rect(0, 0, 300, 600, "#DB161B") + khanjar);
};
F.pa = () =>
  svg(
    900,
    600,
    rect(0, 0, 900, 600, WHITE) + rect(450, 0, 450, 300, "#DA121A") + rect(0, 300, 450, 300, "#072357") + star(225, 150, 75, "#072357") + star(675, 450, 75, "#DA121A"),
  );
F.ph = () => {
  const sunRays = sun(173, 300, 46, 55, 100, 8, "#FCD116", 10);
  const stars = [
    [48, 84],
    [48, 516],
    [420, 300],
  ]
    .map(([x, y], i) => star(x, y, 30, "#FCD116", { angle: [180, 0, 90][i] }))
    .join("");
  return svg(1200, 600, rect(0, 0, 1200, 300, "#0038A8") + rect(0, 300, 1200, 300, "#CE1126") + poly([[0, 0], [520, 300], [0, 600]], WHITE) + sunRays + stars);
};
F.tw = () =>
  svg(900, 600, rect(0, 0, 900, 600, "#FE0000") + rect(0, 0, 450, 300, "#000095") + sun(225, 150, 64, 60, 120, 12, WHITE, 12) + circle(225, 150, 70, "#000095") + circle(225, 150, 60, WHITE));
F.kh = () => {
  const temple =
    `<g fill="${WHITE}">` +
    rect(300, 380, 300, 24, WHITE) +
    rect(330, 330, 240, 50, WHITE) +
    poly([[420, 330], [450, 190], [480, 330]], WHITE) +
    poly([[350, 330], [372, 240], [394, 330]], WHITE) +
    poly([[506, 330], [528, 240], [550, 330]], WHITE) +
    `</g>` +
    `<g fill="#032EA1">${rect(360, 345, 18, 35, "#032EA1")}${rect(441, 345, 18, 35, "#032EA1")}${rect(522, 345, 18, 35, "#032EA1")}</g>`;
  return svg(900, 600, hBands(900, 600, [["#032EA1", 1], ["#E00025", 2], ["#032EA1", 1]]) + temple);
};

// --- Union flags and crosses of stars ---------------------------------------------------------------
function southernCross(x, y, scale, fill, stroke) {
  const extra = stroke ? ` stroke="${stroke}" stroke-width="${r2(6 * scale)}"` : "";
  const seven = { n: 7, inner: 0.44, extra };
  return [
    star(x, y + 150 * scale, 45 * scale, fill, seven),
    star(x - 95 * scale, y - 20 * scale, 40 * scale, fill, seven),
    star(x, y - 170 * scale, 40 * scale, fill, seven),
    star(x + 85 * scale, y - 55 * scale, 40 * scale, fill, seven),
  ].join("");
}
F.gb = () => svg(1200, 600, unionFlag(1200, 600, "gb"));
F.au = () =>
  svg(
    1200,
    600,
    rect(0, 0, 1200, 600, "#00008B") +
      unionFlag(600, 300, "au") +
      star(300, 450, 90, WHITE, { n: 7, inner: 0.44 }) +
      southernCross(900, 300, 1, WHITE) +
      star(990, 345, 24, WHITE),
  );
F.nz = () => svg(1200, 600, rect(0, 0, 1200, 600, "#00247D") + unionFlag(600, 300, "nz") + southernCrossNz());
function southernCrossNz() {
  const five = (x, y, r) => star(x, y, r + 8, WHITE) + star(x, y, r, "#CC142B");
  return five(900, 480, 44) + five(800, 250, 40) + five(900, 110, 36) + five(1000, 220, 32);
}
F.us = () => {
  const stripes = hStripes(1140, 600, Array.from({ length: 13 }, (_, i) => (i % 2 ? WHITE : "#B22234")));
  let stars = "";
  for (let row = 0; row < 9; row++) {
    const count = row % 2 === 0 ? 6 : 5;
    for (let j = 0; j < count; j++) {
      const x = 600 * 0.063 * (row % 2 === 0 ? 2 * j + 1 : 2 * j + 2);
      const y = 600 * 0.054 * (row + 1);
      stars += star(x, y, 600 * 0.0308, WHITE);
    }
  }
  return svg(1140, 600, stripes + rect(0, 0, 456, 323.08, "#3C3B6E") + stars);
};
F.my = () => {
  const stripes = hStripes(1200, 600, Array.from({ length: 14 }, (_, i) => (i % 2 ? WHITE : "#CC0001")));
  const canton = rect(0, 0, 600, 342.86, "#010066");
  return svg(1200, 600, stripes + canton + crescent(230, 171, 120, 30, 102, "#FFCC00", "myc") + star(420, 171, 96, "#FFCC00", { n: 14, inner: 0.55 }));
};

// --- Emblems, simplified --------------------------------------------------------------------------
F.br = () =>
  svg(
    1000,
    700,
    rect(0, 0, 1000, 700, "#009C3B") +
      poly([[85, 350], [500, 85], [915, 350], [500, 615]], "#FFDF00") +
      circle(500, 350, 175, "#002776") +
      path("M330,320 Q500,270 668,400 L660,430 Q500,305 338,352Z", WHITE) +
      [[440, 420], [500, 460], [560, 420], [470, 500], [530, 500], [580, 470]].map(([x, y]) => star(x, y, 9, WHITE)).join(""),
  );
F.ar = () => {
  let rays = "";
  for (let i = 0; i < 32; i++) {
    const a = (i * 11.25 * Math.PI) / 180;
    const len = i % 2 ? 62 : 78;
    rays += `<line x1="480" y1="300" x2="${r2(480 + len * Math.sin(a))}" y2="${r2(300 - len * Math.cos(a))}"/>`;
  }
  return svg(
    960,
    600,
    hStripes(960, 600, ["#74ACDF", WHITE, "#74ACDF"]) + `<g stroke="#F6B40E" stroke-width="7">${rays}</g>` + circle(480, 300, 40, "#F6B40E") + circle(480, 300, 32, "#F6B40E", ' stroke="#85340A" stroke-width="3"'),
  );
};
F.es = () => {
  const arms =
    rect(250, 240, 90, 110, "#AD1519") +
    rect(295, 240, 45, 55, "#FABD00") +
    path("M250,350 h90 v20 a45,35 0 0 1 -90,0z", "#AD1519") +
    rect(226, 240, 16, 130, "#CAC3B8") +
    rect(348, 240, 16, 130, "#CAC3B8") +
    rect(262, 214, 66, 20, "#FABD00");
  return svg(900, 600, hBands(900, 600, [["#AA151B", 1], ["#F1BF00", 2], ["#AA151B", 1]]) + arms);
};
F.eg = () => {
  const eagle =
    path("M450,200 l22,30 l60,-10 l-30,70 l10,90 l-62,-20 l-62,20 l10,-90 l-30,-70 l60,10z", "#C09300") +
    rect(420, 265, 60, 70, WHITE) +
    rect(420, 265, 60, 70, "none", ' stroke="#C09300" stroke-width="6"');
  return svg(900, 600, hStripes(900, 600, ["#CE1126", WHITE, "#000000"]) + eagle);
};
F.hk = () => {
  let petals = "";
  for (let i = 0; i < 5; i++) {
    const a = i * 72;
    petals +=
      `<g transform="rotate(${a} 450 300)">` +
      path("M450,300 C390,250 380,160 440,120 C500,150 500,230 450,300Z", WHITE) +
      star(452, 185, 12, "#DE2910") +
      `<path d="M450,300 Q440,230 448,175" fill="none" stroke="#DE2910" stroke-width="4"/></g>`;
  }
  return svg(900, 600, rect(0, 0, 900, 600, "#DE2910") + petals);
};
F.mo = () => {
  const stars = [
    [450, 110, 30],
    [370, 140, 20],
    [530, 140, 20],
    [310, 190, 18],
    [590, 190, 18],
  ]
    .map(([x, y, r]) => star(x, y, r, "#FBD116"))
    .join("");
  const lotus =
    path("M450,240 C480,280 480,350 450,380 C420,350 420,280 450,240Z", WHITE) +
    path("M440,380 C390,370 360,320 370,280 C410,300 440,330 440,380Z", WHITE) +
    path("M460,380 C510,370 540,320 530,280 C490,300 460,330 460,380Z", WHITE);
  const bridge = `<path d="M340,420 Q450,385 560,420" fill="none" stroke="${WHITE}" stroke-width="10"/>`;
  const water = [440, 462, 484].map((y) => `<path d="M330,${y} q30,-12 60,0 t60,0 t60,0 t60,0" fill="none" stroke="${WHITE}" stroke-width="8"/>`).join("");
  return svg(900, 600, rect(0, 0, 900, 600, "#00785E") + stars + lotus + bridge + water);
};
F.mx = () => {
  const emblem =
    circle(490, 300, 95, "none", ' stroke="#8C6A2B" stroke-width="8"') +
    path("M430,330 Q470,240 540,250 Q520,290 560,320 Q500,330 470,370Z", "#8C6A2B") +
    circle(520, 255, 14, "#8C6A2B") +
    `<path d="M420,360 Q490,400 560,360" fill="none" stroke="#006847" stroke-width="10"/>` +
    path("M470,330 q-30,-40 -10,-70 q20,30 10,70z", "#006847");
  return svg(980, 560, vStripes(980, 560, ["#006847", WHITE, "#CE1126"]) + emblem);
};
F.sa = () => {
  const script = [
    "M250,170 q40,-30 80,0 t80,0 t80,0 t80,0 t80,0 t80,0",
    "M270,230 h360 M300,200 v40 M380,195 v45 M460,200 v40 M540,195 v45 M610,200 v40",
    "M290,280 q50,25 100,0 q50,-25 100,0 q50,25 100,0 q30,-15 60,0",
  ]
    .map((d) => `<path d="${d}" fill="none" stroke="${WHITE}" stroke-width="14" stroke-linecap="round"/>`)
    .join("");
  const sword = path("M250,380 h370 l40,14 l-40,14 h-370z", WHITE) + rect(600, 364, 14, 60, WHITE) + rect(230, 376, 30, 36, WHITE);
  return svg(900, 600, rect(0, 0, 900, 600, "#006C35") + script + sword);
};
F.kz = () => {
  const eagle = path("M300,370 Q380,320 450,350 Q520,320 600,370 Q520,360 450,395 Q380,360 300,370Z", "#FFEC2D");
  let pattern = "";
  for (let i = 0; i < 8; i++) {
    const y = 40 + i * 70;
    pattern += path(`M60,${y} l20,20 l-20,20 l-20,-20z`, "#FFEC2D") + circle(60, y + 50, 7, "#FFEC2D");
  }
  return svg(1200, 600, rect(0, 0, 1200, 600, "#00AFCA") + sun(600, 240, 72, 86, 130, 32, "#FFEC2D", 4) + eagle + pattern);
};
F.mn = () => {
  const gold = "#FFD900";
  const soyombo =
    path("M200,80 q18,30 0,50 q-18,-20 0,-50z", gold) +
    circle(200, 175, 24, gold) +
    path("M160,210 a40,30 0 0 0 80,0z", gold) +
    poly([[165, 250], [200, 268], [235, 250]], gold) +
    rect(165, 278, 70, 18, gold) +
    rect(130, 250, 20, 200, gold) +
    rect(250, 250, 20, 200, gold) +
    circle(200, 370, 36, gold) +
    rect(165, 425, 70, 18, gold) +
    poly([[165, 450], [200, 470], [235, 450]], gold);
  return svg(1200, 600, vStripes(1200, 600, ["#C4272F", "#015197", "#C4272F"]) + soyombo);
};
F.lk = () => {
  const maroon = "#8D153A";
  const gold = "#FFB700";
  const lion =
    path("M560,420 q-20,-60 20,-110 q-10,-40 30,-60 q40,0 40,40 q50,10 60,60 q20,40 -10,70 h-30 v-30 q-40,20 -80,0 v30z", gold) +
    rect(640, 200, 12, 120, gold) +
    rect(620, 300, 52, 12, gold);
  const leaves = [
    [420, 90],
    [880, 90],
    [420, 510],
    [880, 510],
  ]
    .map(([x, y]) => path(`M${x},${y - 30} q30,30 0,60 q-30,-30 0,-60z`, gold))
    .join("");
  return svg(
    1200,
    600,
    rect(0, 0, 1200, 600, gold) + rect(40, 40, 130, 520, "#005F56") + rect(170, 40, 130, 520, "#FF5B00") + rect(340, 40, 820, 520, maroon) + lion + leaves,
  );
};
F.bn = () => {
  const crest =
    path("M480,330 a120,100 0 0 0 240,0 a100,70 0 0 1 -240,0z", "#CF1126") +
    rect(590, 190, 20, 160, "#CF1126") +
    path("M540,210 h120 l-20,24 h-80z", "#CF1126") +
    path("M470,260 q-30,40 10,80 q-10,-40 20,-70z", "#CF1126") +
    path("M730,260 q30,40 -10,80 q10,-40 -20,-70z", "#CF1126") +
    rect(510, 470, 180, 20, "#CF1126");
  const bands = poly([[0, 80], [1200, 360], [1200, 480], [0, 200]], WHITE) + poly([[0, 200], [1200, 480], [1200, 560], [0, 280]], "#000000");
  return svg(1200, 600, rect(0, 0, 1200, 600, "#F7E017") + bands + crest);
};
F.pt = () => {
  let sphere = circle(360, 300, 110, "none", ` stroke="${GOLD}" stroke-width="14"`);
  sphere += `<path d="M250,300 h220 M360,190 v220 M275,235 q85,40 170,0 M275,365 q85,-40 170,0" fill="none" stroke="${GOLD}" stroke-width="9"/>`;
  const shield = path("M310,240 h100 v80 a50,50 0 0 1 -100,0z", WHITE) + path("M322,252 h76 v66 a38,38 0 0 1 -76,0z", "#DA291C");
  const quinas = [
    [360, 270],
    [340, 292],
    [380, 292],
    [360, 292],
    [360, 314],
  ]
    .map(([x, y]) => rect(x - 7, y - 8, 14, 16, "#003399"))
    .join("");
  return svg(900, 600, rect(0, 0, 360, 600, "#006600") + rect(360, 0, 540, 600, "#FF0000") + sphere + shield + quinas);
};
F.za = () => {
  const body =
    rect(0, 0, 900, 300, "#E03C31") +
    rect(0, 300, 900, 300, "#001489") +
    path("M0,0 L300,200 H900 V400 H300 L0,600Z", WHITE) +
    path("M0,60 L260,240 H900 V360 H260 L0,540Z", "#007749") +
    path("M0,100 L200,300 L0,500Z", "#FFB81C") +
    path("M0,140 L160,300 L0,460Z", "#000000");
  return svg(900, 600, body);
};
F.np = () => {
  // Two stacked pennants: the crimson field inside a blue border, a moon above and a sun below.
  const outline = "M20,20 L460,300 L150,300 L460,580 L20,580Z";
  const moonShape = path("M100,190 a70,60 0 0 0 140,0 a70,45 0 0 1 -140,0z", WHITE) + star(170, 210, 36, WHITE, { n: 12, inner: 0.6 });
  const sunShape = star(170, 470, 70, WHITE, { n: 12, inner: 0.62 });
  return svg(
    492,
    600,
    `<path d="${outline}" fill="#DC143C" stroke="#003893" stroke-width="30" stroke-linejoin="miter"/>` + moonShape + sunShape,
  );
};

F.other = () => svg(900, 600, rect(0, 0, 900, 600, "#F4F4F5") + circle(450, 300, 72, "#71717A"));

export const FLAG_CODES = [
  "ae", "ar", "at", "au", "bd", "bh", "bn", "br", "ca", "ch", "cl", "cn", "co", "cz", "de", "dk",
  "eg", "es", "fi", "fr", "gb", "gr", "hk", "hu", "id", "ie", "il", "in", "it", "jp", "kh", "kr",
  "kw", "kz", "la", "lk", "mm", "mn", "mo", "mx", "my", "ng", "nl", "no", "np", "nz", "om", "pa",
  "pe", "ph", "pk", "pl", "pt", "qa", "ro", "ru", "sa", "se", "sg", "th", "tr", "tw", "ua", "us",
  "vn", "za",
];

// code → SVG text, for the 66 codes and "other".
export function flagSvgs() {
  const out = new Map();
  for (const code of [...FLAG_CODES, "other"]) {
    if (!F[code]) throw new Error(`no drawing for ${code}`);
    out.set(code, F[code]());
  }
  return out;
}

export { starPoints };
