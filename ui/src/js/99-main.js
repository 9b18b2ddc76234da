// Registered once, at load: the document listeners, the one-second ticker, and start-up on
// DOMContentLoaded.

document.addEventListener("click", onClick);
document.addEventListener("pointerdown", onPointerDown);
document.addEventListener("pointermove", onPointerMove, { passive: false });
document.addEventListener("pointerup", onPointerEnd);
document.addEventListener("pointercancel", onPointerEnd);
document.addEventListener("change", onChange);
document.addEventListener("submit", onSubmit);
document.addEventListener("input", onInput);
document.addEventListener("keydown", onKeydown);

setInterval(tickOneSecond, 1000);

if (document.readyState !== "complete") {
  document.addEventListener("DOMContentLoaded", () => startUp(), { once: true });
} else {
  startUp();
}
