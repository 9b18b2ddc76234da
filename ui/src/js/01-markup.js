// Building markup as text. Every value interpolated into an `html` template is escaped, whatever
// its type (texts, ids and numbers alike); only markup made by `html` itself, or a constant of
// this script wrapped in `trusted`, goes in as it is. Third-party texts therefore never become
// markup, and a forgotten escape cannot happen at a call site.

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
const HTML_SPECIAL = /[&<>"']/;
const HTML_SPECIAL_ALL = /[&<>"']/g;

function escapeHtml(text) {
  const s = text === null || text === undefined ? "" : String(text);
  return HTML_SPECIAL.test(s) ? s.replace(HTML_SPECIAL_ALL, (c) => HTML_ESCAPES[c]) : s;
}

// A piece of finished markup.
class Markup {
  constructor(text) {
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

// Our own constant markup (icons); never used on a value from outside.
function trusted(text) {
  return new Markup(text);
}

function markupPiece(value) {
  if (value instanceof Markup) return value.text;
  if (Array.isArray(value)) {
    let out = "";
    for (const v of value) out += markupPiece(v);
    return out;
  }
  if (value === null || value === undefined || value === false) return "";
  return escapeHtml(value);
}

function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += markupPiece(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Optional attribute: ` name="value"` when the condition holds (the value escaped).
function attrIf(condition, name, value = "") {
  return condition ? html` ${trusted(name)}="${value}"` : "";
}
