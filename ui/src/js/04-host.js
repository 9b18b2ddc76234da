// The one road to the desktop program: the host bridge's invoke, and the texts of its failures.

function hostAvailable() {
  return !!window.vorlaHost;
}

// Resolves to the command's reply; rejects with its error (a text, or an object with a message).
function callHost(name, args) {
  try {
    return Promise.resolve(window.vorlaHost.invoke(name, args === undefined ? {} : args));
  } catch (err) {
    return Promise.reject(err);
  }
}

function requireHost() {
  if (hostAvailable()) return true;
  showNotice(NO_HOST_TEXT, "idle");
  return false;
}

function isBlank(text) {
  return typeof text !== "string" || text.trim() === "";
}

function errorText(err) {
  if (typeof err === "string" && !isBlank(err)) return err;
  if (err && typeof err.message === "string" && !isBlank(err.message)) return err.message;
  return "请求失败。";
}

// A reply's text field, or "" when it is missing or not a text.
function textOf(value) {
  return typeof value === "string" ? value : "";
}

function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}
