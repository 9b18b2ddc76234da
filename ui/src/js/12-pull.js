// Pull to refresh on the screens home, nodes and dyn, signed in.

const PULL_SCREENS = new Set(["home", "nodes", "dyn"]);
const PULL_CAPTURE_PX = 8;

function patchPullIndicator() {
  const ind = document.querySelector(".pull-ind");
  if (!ind) return;
  const on = pull.state === "refresh" || (pull.state === "drag" && pull.distance >= PULL_THRESHOLD_PX);
  ind.classList.toggle("on", on);
  ind.setAttribute("aria-hidden", on ? "false" : "true");
}

function abandonPull() {
  pull.state = "idle";
  pull.distance = 0;
  pull.drag = null;
  patchPullIndicator();
}

// After a real drag the finger's release must not also press the control under it.
function swallowNextClick() {
  const swallow = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
    document.removeEventListener("click", swallow, true);
  };
  document.addEventListener("click", swallow, true);
}

function onPointerDown(event) {
  if (pull.state === "refresh" || event.button !== 0) return;
  if (!uiState.loggedIn || !PULL_SCREENS.has(uiState.screen)) return;
  const target = event.target instanceof Element ? event.target : null;
  if (!target || target.closest("input, textarea, select, a, .modal-back")) return;
  const stage = target.closest("main.stage");
  if (!stage || stage.scrollTop > 2) return;
  pull.state = "drag";
  pull.distance = 0;
  pull.drag = { pointerId: event.pointerId, startY: event.clientY, stage, captured: false };
}

function onPointerMove(event) {
  const drag = pull.drag;
  if (pull.state !== "drag" || !drag || event.pointerId !== drag.pointerId) return;
  const moved = event.clientY - drag.startY;
  if (drag.stage.scrollTop > 2 && moved > 0) {
    abandonPull();
    return;
  }
  pull.distance = Math.max(0, moved);
  if (pull.distance > PULL_CAPTURE_PX) {
    if (!drag.captured) {
      drag.captured = true;
      try {
        drag.stage.setPointerCapture(event.pointerId);
      } catch (_) {
        // The stage was rebuilt meanwhile; the drag goes on without capture.
      }
    }
    event.preventDefault();
  }
  patchPullIndicator();
}

function onPointerEnd(event) {
  const drag = pull.drag;
  if (!drag || event.pointerId !== drag.pointerId) return;
  const armed = pull.state === "drag" && pull.distance >= PULL_THRESHOLD_PX;
  if (pull.distance > PULL_CAPTURE_PX) swallowNextClick();
  pull.drag = null;
  if (armed) {
    pullToRefresh();
  } else {
    abandonPull();
  }
}

async function pullToRefresh() {
  pull.state = "refresh";
  patchPullIndicator();
  try {
    if (uiState.screen === "dyn") {
      await loadConnLog();
      if (uiState.loggedIn) await loadListView("traffic", "force");
    } else {
      await refreshAll();
      if (uiState.kernelPhase === "on" && uiState.nodes.length > 0) await testDelays(uiState.nodes);
    }
  } finally {
    abandonPull();
  }
}
