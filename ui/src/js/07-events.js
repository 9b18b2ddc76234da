// Event handling: one document-level click dispatcher keyed by data-act, the submit and input
// listeners, and Escape. Feature files add their entries to `actions` and `formHandlers`.

// data-act → handler(element, event).
const actions = Object.create(null);
// form id → handler(form).
const formHandlers = Object.create(null);
// name of an <input type="file"> → handler(input) (change events).
const changeHandlers = Object.create(null);

// Keys of uiState (besides those of `fields`) that text controls write on every keystroke.
const INPUT_STATE_KEYS = new Set(["ticketSubject", "ticketBody", "ticketReply", "couponDraft"]);
const TEXTAREA_STATE_KEYS = new Set(["ticketBody", "ticketReply"]);

// A numeric data attribute, or null when it is missing or not a finite number.
function numberAttr(el, name) {
  const text = el.getAttribute(name);
  if (text === null || text.trim() === "") return null;
  const n = Number(text);
  return Number.isFinite(n) ? n : null;
}

function onClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  const el = target ? target.closest("[data-act]") : null;
  if (!el) return;
  const act = el.getAttribute("data-act");
  if (act === "stop") return;
  if (uiState.busy && !(act === "power" && powerState === "up")) return;
  const handler = actions[act];
  if (handler) handler(el, event);
}

function onSubmit(event) {
  const form = event.target;
  event.preventDefault();
  const handler = form && form.id ? formHandlers[form.id] : null;
  if (handler) handler(form);
}

function onInput(event) {
  const el = event.target;
  if (el instanceof HTMLInputElement) {
    if (Object.prototype.hasOwnProperty.call(fields, el.name)) fields[el.name] = el.value;
    else if (INPUT_STATE_KEYS.has(el.name)) uiState[el.name] = el.value;
    else if (el.name === "nick") uiState.nickDraft = el.value;
  } else if (el instanceof HTMLTextAreaElement && TEXTAREA_STATE_KEYS.has(el.name)) {
    uiState[el.name] = el.value;
  }
}

function onChange(event) {
  const el = event.target;
  if (el instanceof HTMLInputElement && el.type === "file" && changeHandlers[el.name]) {
    changeHandlers[el.name](el);
  }
}

function onKeydown(event) {
  if (event.key === "Escape" && uiState.logoutOpen && !uiState.busy) {
    uiState.logoutOpen = false;
    render();
  }
}
