// Inline icons: line drawings on a 24 by 24 view box (stroke 1.8, round caps and joins) unless
// filled. Constant markup of this script.

const ICON_PATHS = {
  refresh: '<path d="M20 12a8 8 0 1 1-2.34-5.66"/><path d="M20 4v5h-5"/>',
  bell: '<path d="M6 16V11a6 6 0 1 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>',
  back: '<path d="M15 5l-7 7 7 7"/>',
  chevron: '<path d="M9 5l7 7-7 7"/>',
  bolt: '<path d="M13.5 2.5 5 13.5h6l-1 8 8.5-11h-6z"/>',
  power: '<path d="M12 3v8"/><path d="M6.6 6.6a7.5 7.5 0 1 0 10.8 0"/>',
  sparkle: '<path d="M12 2L13.87 8.13L19.82 5.77L16.19 11.04L21.75 14.23L15.36 14.68L16.34 21.01L12 16.3L7.66 21.01L8.64 14.68L2.25 14.23L7.81 11.04L4.18 5.77L10.13 8.13Z"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  home: '<path d="M3.5 10.5 12 3.5l8.5 7V20a1 1 0 0 1-1 1H15v-6h-6v6H4.5a1 1 0 0 1-1-1z"/>',
  sub: '<rect x="3.5" y="5" width="17" height="14" rx="2.5"/><path d="M3.5 9.5h17" class="cut"/>',
  dyn: '<path d="M2.5 12h4l2.5-6 4 12 2.5-6h6"/>',
  me: '<circle cx="12" cy="8.5" r="4"/><path d="M4 20.5c1.2-3.8 4.3-5.5 8-5.5s6.8 1.7 8 5.5z"/>',
};

const FILLED_ICONS = new Set(["bolt", "sparkle"]);

// name: a key of ICON_PATHS; options: size (default 22), stroke width, filled (tab icons when
// their tab is active).
function icon(name, { size = 22, stroke = 1.8, filled = false } = {}) {
  const paths = ICON_PATHS[name] || "";
  const solid = FILLED_ICONS.has(name);
  const fill = solid ? (name === "sparkle" ? "#2E5AA8" : "currentColor") : filled ? "currentColor" : "none";
  const line = solid ? "none" : "currentColor";
  return trusted(
    `<svg class="ic ic-${name}${filled ? " filled" : ""}" width="${size}" height="${size}" viewBox="0 0 24 24" ` +
      `fill="${fill}" stroke="${line}" stroke-width="${stroke}" stroke-linecap="round" ` +
      `stroke-linejoin="round" aria-hidden="true" focusable="false">${paths}</svg>`,
  );
}
