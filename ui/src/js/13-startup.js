// Start-up: the stored sign-in decides between the sign-in page and the account's screens. Until
// the first answers arrive the start screen shows (render happens at once, so the window is
// never blank, and a signed-in user never sees the sign-in form flash by).

async function startUp() {
  if (!hostAvailable()) {
    booting = false;
    routeFromHash(false);
    render();
    return;
  }
  render();
  try {
    const prefs = await callHost("load_prefs");
    const p = isObject(prefs) ? prefs : {};
    adoptApiBase(p.apiBase);
    if (p.loggedIn !== true) {
      booting = false;
      routeFromHash(false);
      render();
      await raceApiBase();
      return;
    }
    await raceApiBase();
    const reply = await callHost("refresh_home");
    applyAccountReply(reply, false);
    if (uiState.loggedIn) {
      routeFromHash(true);
      // The account's screen shows while the node list (a subscription download) loads.
      booting = false;
      restoreListCache(uiState.screen);
      render();
      await loadNodeList();
      loadNoticeBoard();
    }
  } catch (err) {
    sessionView = null;
    showSignedOut();
    setNotice(errorText(err), "error");
  }
  booting = false;
  render();
  if (uiState.loggedIn) loadScreenData(uiState.screen);
  else if (uiState.screen === "dyn") loadScreenData("dyn");
}
