// Local storage holds only caches, under keys beginning "vorla.". A failing storage or a stored
// text that does not parse counts as no cache and is never reported.

function storageRead(key) {
  try {
    const text = window.localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch (_) {
    return null;
  }
}

function storageWrite(key, value) {
  try {
    window.localStorage.setItem(key, JSON.stringify(value));
  } catch (_) {
    // A full or refused storage only costs the cache.
  }
}

function storageRemove(key) {
  try {
    window.localStorage.removeItem(key);
  } catch (_) {
    // As above.
  }
}
