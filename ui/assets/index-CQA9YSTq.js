// Placeholder page until the front end exists: shows whether the host bridge answers.
const statusLine = document.getElementById("status");
const hostAvailable = !!window.vorlaHost;

async function start() {
  if (!hostAvailable) {
    statusLine.textContent = "未连接到桌面程序。";
    return;
  }
  try {
    const prefs = await window.vorlaHost.invoke("load_prefs", {});
    statusLine.textContent = prefs.loggedIn ? `已登录：${prefs.email}` : "未登录";
  } catch (err) {
    statusLine.textContent = String(err);
  }
}

start();
