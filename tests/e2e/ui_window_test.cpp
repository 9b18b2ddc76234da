// The front end in the real window: the program's page under Xvfb, driven through WebKitWebDriver
// against the dev service, the stand-in kernel and a private copy of the stand-in macOS tools.
// One case signs in and looks at home; the other walks the whole user road: buy a plan and pay it
// on the dev cashier page, connect and see traffic move, open a ticket and read the staff reply,
// read and dismiss notices, look at the week's traffic, sign out, and find the simulated Mac's
// system proxy as it was. Screenshots of every screen go to <build>/ui-screenshots/. Each case
// starts its own Xvfb, dev service, tools folder and WebDriver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "dev_service_process.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/own_network.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using vorla::testsupport::ProcessOptions;
using vorla::testsupport::Stream;
using vorla::testsupport::TempDir;
using vorla::testsupport::TestProcess;

const std::string kBin = VORLA_BIN_DIR;
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kPendingText = "该步骤尚未实现。";

// A port the kernel just handed out; closed again before the driver binds it (a small race that
// tests accept).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A W3C WebDriver session on the e2e program, through its own WebKitWebDriver.
class Driver {
 public:
  Driver(const std::map<std::string, std::string>& env, const fs::path& logs)
      : port_(free_port()), http_("127.0.0.1", port_) {
    auto driver = TestProcess::start({.argv = {VORLA_WEBKIT_DRIVER, "--host=127.0.0.1",
                                                "--port=" + std::to_string(port_)},
                                       .env = env,
                                       .out = Stream::file(logs / "driver.out"),
                                       .err = Stream::file(logs / "driver.err"),
                                       .own_group = true});
    if (!driver) return;
    driver_.emplace(std::move(driver).value());
    http_.set_connection_timeout(2, 0);
    http_.set_read_timeout(120, 0);
    const json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions",
                            {{"binary", kBin + "/vorlane-client-e2e"}, {"args", json::array()}}}}}}}};
    // The driver takes a moment to listen.
    (void)vorla::testsupport::eventually(
        [&] {
          auto res = http_.Post("/session", caps.dump(), "application/json");
          if (!res || res->status != 200) return false;
          id_ = json::parse(res->body)["value"]["sessionId"].get<std::string>();
          return true;
        },
        10s, 50ms);
  }
  ~Driver() {
    if (!id_.empty()) http_.Delete(("/session/" + id_).c_str());
  }
  bool ok() const { return !id_.empty(); }

  json post(const std::string& what, const json& body) {
    auto res = http_.Post(("/session/" + id_ + "/" + what).c_str(), body.dump(), "application/json");
    return res ? json::parse(res->body, nullptr, false)["value"] : json();
  }
  json script(const std::string& body) {
    return post("execute/sync", {{"script", body}, {"args", json::array()}});
  }
  // Whether the expression became true within the limit.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit) {
    return vorla::testsupport::eventually(
        [&] { return script("return !!(" + expression + ");") == json(true); }, limit, 100ms);
  }
  std::string text(const std::string& selector) {
    const json v = script("const e = document.querySelector(" + json(selector).dump() +
                         "); return e ? e.textContent : null;");
    return v.is_string() ? v.get<std::string>() : "(missing " + selector + ")";
  }
  // The element's id, or empty.
  std::string element(const std::string& selector) {
    const json v = post("element", {{"using", "css selector"}, {"value", selector}});
    return v.is_object() && v.contains(kElementKey) ? v[kElementKey].get<std::string>() : "";
  }
  // The page rebuilds its markup on every change, so an element found a moment ago may be gone
  // by the time it is used: each action is retried on a fresh lookup for up to 5 s.
  bool type(const std::string& selector, const std::string& keys) {
    return retry([&] {
      const std::string id = element(selector);
      return !id.empty() && post("element/" + id + "/value", {{"text", keys}}).is_null();
    });
  }
  // A click the page has received counts once, even when the driver then answers with an error
  // (the page may have rebuilt the element under it): tried again only while no click has
  // reached the page, so a toggle such as the power button is never pressed twice.
  bool click(const std::string& selector) {
    script(
        "if (window.vorlaTestClicks === undefined) { window.vorlaTestClicks = 0;"
        " document.addEventListener('click', () => { window.vorlaTestClicks += 1; }, true); }"
        " return null;");
    const json before = clicks();
    return retry([&] {
      if (clicks() != before) return true;  // an earlier try reached the page
      const std::string id = element(selector);
      if (id.empty()) {
        last_error_ = "no element " + selector;
        return false;
      }
      const json answer = post("element/" + id + "/click", json::object());
      last_error_ = answer.dump();
      return answer.is_null();
    });
  }
  // What the driver said to the last action that failed.
  const std::string& last_error() const { return last_error_; }

 private:
  json clicks() { return script("return window.vorlaTestClicks;"); }

  static bool retry(const std::function<bool()>& action) {
    return vorla::testsupport::eventually(action, 5s, 100ms);
  }

  int port_;
  std::optional<TestProcess> driver_;
  httplib::Client http_;
  std::string id_;
  std::string last_error_;
};

class UiWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user road connects on the program's fixed ports: in a network namespace of its own
    // they are free whatever else runs on this machine (a test run in another build folder, a
    // kernel a failed test left). Only as root (a user's namespace would change who the browser
    // runs as); otherwise the suite's fixed-port lock is all.
    if (::geteuid() == 0) {
      if (const std::string why = vorla::testsupport::enter_own_network(); !why.empty()) {
        std::cerr << "the machine's own network (" << why << "): its fixed ports may be taken\n";
      }
    }
    // -noreset: a server resetting when its last client goes refuses the next one for a moment.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto xvfb = TestProcess::start({.argv = {VORLA_XVFB, "-displayfd", std::to_string(fds[1]),
                                             "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                             "-noreset"},
                                    .out = Stream::file(root_ / "xvfb.out"),
                                    .err = Stream::file(root_ / "xvfb.err"),
                                    .keep_fds = {fds[1]}});
    ::close(fds[1]);
    ASSERT_TRUE(xvfb) << xvfb.error();
    xvfb_.emplace(std::move(xvfb).value());
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << vorla::testsupport::read_file(root_ / "xvfb.err");
    display_ = ":" + number;

    auto dev = vorla::testing::DevServiceProcess::start();
    ASSERT_TRUE(dev) << dev.error();
    dev_.emplace(std::move(dev).value());
    // The program starts against the dev service, as scripts/run-client points it there.
    const fs::path data = root_ / "home" / "Library" / "Application Support" / "net.vorlane.client";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    vorla::testsupport::write_file(data / "api-base.json",
                                   json({{"api_base", dev_->api_base()}}).dump(2));
    fs::permissions(data / "api-base.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ / "xdg-data");
    for (const char* keep : {"glib-2.0", "mime", "icons", "themes", "fonts"}) {
      std::error_code ec;
      fs::create_directory_symlink(fs::path("/usr/share") / keep, root_ / "xdg-data" / keep, ec);
    }
    // A simulated Mac of this case's own: what the program does to its proxies shows here only.
    auto tools = vorla::testsupport::StandinTools::make(tools_dir());
    ASSERT_TRUE(tools) << tools.error();
  }

  fs::path tools_dir() const { return root_.path() / "macos-tools"; }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_},
            {"HOME", (root_ / "home").string()},
            {"GDK_BACKEND", "x11"},
            {"VORLANE_TOOLS_DIR", tools_dir().string()},
            // No URL handlers: nothing the opener is handed can start a browser.
            {"XDG_DATA_DIRS", (root_ / "xdg-data").string()},
            {"XDG_DATA_HOME", (root_ / "data-home").string()},
            {"XDG_CONFIG_DIRS", (root_ / "no-config-dirs").string()},
            {"XDG_CONFIG_HOME", (root_ / "config-home").string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  }

  // The proxies in force on the simulated Mac, per network service, as text. A proxy switched
  // off counts as off whatever server it still names (networksetup keeps the last one).
  std::string mac_proxies() const {
    auto state = vorla::macos_standin::StateFile(tools_dir()).read();
    if (!state) return "unreadable: " + state.error();
    std::string out;
    const auto proxy = [](const char* kind, const vorla::macos_standin::ProxySetting& p) {
      return std::string(kind) + "=" + (p.enabled ? p.server + ":" + std::to_string(p.port) : "off") + " ";
    };
    for (const auto& s : state->services) {
      out += s.name + (s.enabled ? "" : " (disabled)") + ": " + proxy("web", s.web) +
             proxy("secure_web", s.secure_web) + proxy("socks", s.socks) + "\n";
    }
    return out;
  }

  // A "/__dev/" control of the dev service.
  httplib::Result dev_post(const std::string& path, const json& body) const {
    httplib::Client c("127.0.0.1", dev_->port());
    c.set_read_timeout(10, 0);
    return c.Post(path.c_str(), body.dump(), "application/json");
  }

  // The window as the display shows it (ImageMagick's import; the driver's own screenshot does
  // not answer under Xvfb without compositing). `name` becomes <build>/ui-screenshots/NAME.png.
  bool screenshot(const std::string& name) const {
    // The stage fades in over 0.2 s after a tab switch, and the web view paints a moment after
    // the markup changes: let both finish.
    std::this_thread::sleep_for(400ms);
    const fs::path file = kShots / (name + ".png");
    std::string id;
    const std::string find = std::string(VORLA_XWININFO) + " -display " + display_ + " -name Vorlanix 2>/dev/null";
    if (FILE* p = ::popen(find.c_str(), "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, p)) {
        const std::string text = line;
        const auto at = text.find("Window id: ");
        if (at != std::string::npos) id = text.substr(at + 11, text.find(' ', at + 11) - at - 11);
      }
      ::pclose(p);
    }
    if (id.empty()) return false;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    auto shot = TestProcess::start({.argv = {VORLA_IMPORT, "-display", display_, "-window", id, file.string()},
                                    .err = Stream::file(root_ / "import.err")});
    return shot && shot->wait_exit(30s) == 0 && fs::file_size(file, ec) > 0;
  }

  std::string logs() const {
    return vorla::testsupport::read_file(root_ / "driver.err");
  }

  // Signs in with the dev service's demo account and waits for the home panel.
  void sign_in(Driver& d, bool shots) {
    ASSERT_TRUE(d.wait_for("document.getElementById('login-form')", 30s))
        << d.text("#app") << logs();
    if (shots) {
      EXPECT_TRUE(screenshot("sign-in"));
    }
    ASSERT_TRUE(d.type("#login-form input[name=email]", "demo@vorlanix.test"));
    ASSERT_TRUE(d.type("#login-form input[name=password]", "demo-pass-1"));
    ASSERT_TRUE(d.click("#login-form button[type=submit]")) << d.last_error();
    ASSERT_TRUE(d.wait_for("document.querySelector('.app[data-screen=home] [data-kernel-title]')"
                           " && !document.querySelector('.icon-btn.is-busy')",
                           30s))
        << d.text("#app");
  }

  const fs::path kShots = fs::path(VORLA_UI_SCREENSHOT_DIR);
  TempDir root_{"e2e-ui"};
  std::string display_;
  std::optional<TestProcess> xvfb_;
  std::optional<vorla::testing::DevServiceProcess> dev_;
};

// The screen the page shows: the value of .app's data-screen.
std::string screen_of(Driver& d) {
  const json v = d.script("const a = document.querySelector('.app'); return a ? a.dataset.screen : '';");
  return v.is_string() ? v.get<std::string>() : "";
}

// Waits for the screen and for every call of the page to have settled (no busy refresh icon).
bool on_screen(Driver& d, const std::string& screen) {
  return d.wait_for("document.querySelector('.app[data-screen=" + screen + "]') && !document.querySelector('.icon-btn.is-busy')", 20s);
}

TEST_F(UiWindowTest, SignInShowsTheHomePanel) {
  Driver d(env(), root_.path());
  ASSERT_TRUE(d.ok()) << logs();
  sign_in(d, true);
  EXPECT_EQ(d.text("[data-kernel-title]"), "未连接");
  EXPECT_EQ(d.text("[data-kernel-detail]"), "未运行");
  EXPECT_EQ(d.text(".plan-name"), "Vorlanix · Dev 套餐");
  EXPECT_EQ(d.text(".modes .on"), "规则");
  EXPECT_EQ(d.script("return [...document.querySelectorAll('.tabbar .lab')].map(e => e.textContent);"),
            json::parse(R"(["首页", "订阅", "动态", "我的"])"));
  // The page's own stylesheet and fonts are in force (not the window's dark background).
  EXPECT_EQ(d.script("return getComputedStyle(document.querySelector('.app')).backgroundColor;"),
            "rgb(237, 237, 242)");
  // The generated pictures load (an image that failed has no natural width).
  EXPECT_EQ(d.script("return [...document.querySelectorAll('img')].every(i => i.complete && i.naturalWidth > 0);"),
            json(true));
}

// The whole road of one user in one window. The connection steps need the proxy connection; while
// connect_kernel still answers "该步骤尚未实现。" they are skipped with that reason, after every
// other step has run.
TEST_F(UiWindowTest, TheWholeUserRoad) {
  const std::string proxies_before = mac_proxies();
  ASSERT_EQ(proxies_before.find("unreadable"), std::string::npos) << proxies_before;
  Driver d(env(), root_.path());
  ASSERT_TRUE(d.ok()) << logs();
  sign_in(d, false);
  std::vector<std::string> skipped;

  // Today's popup notices come up over home one after the other (the newest first); read each
  // and acknowledge it.
  ASSERT_TRUE(d.wait_for("document.querySelector('.board-dialog')", 20s)) << d.text("#app");
  EXPECT_TRUE(screenshot("notice-popup"));
  const std::string popup_title = d.text(".board-dialog h2");
  for (int shown = 0; shown < 5 && d.wait_for("document.querySelector('.board-dialog')", 3s); ++shown) {
    ASSERT_TRUE(d.click(".board-dialog [data-act=board-ack]")) << d.last_error();
    ASSERT_TRUE(d.wait_for("!document.querySelector('.board-dialog')", 10s));
  }
  EXPECT_TRUE(d.wait_for("document.querySelector('.board-banner')", 10s));
  EXPECT_TRUE(screenshot("home"));

  // The node list (empty with its reason while load_nodes is not built).
  ASSERT_TRUE(d.click("[data-act=open-nodes]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "nodes"));
  EXPECT_TRUE(screenshot("nodes"));
  ASSERT_TRUE(d.click(".topbar [data-act=back]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "home"));

  // Buy the first plan: opening the checkout places the order; pay it by scanning, which here
  // means opening the QR content (the dev cashier page) and paying there.
  ASSERT_TRUE(d.click(".tabbar [data-tab=sub]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.shop-plan [data-act=buy]')", 20s)) << d.text("#app");
  EXPECT_TRUE(screenshot("sub"));
  const std::string plan = d.text(".shop-plan h2");
  ASSERT_TRUE(d.click(".shop-plan [data-act=buy]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.pay-line') && document.querySelector('[data-act=checkout-cancel]')", 20s))
      << d.text("#app");
  EXPECT_TRUE(screenshot("checkout"));
  ASSERT_TRUE(d.click(".pay-line[data-id='1']")) << d.last_error();
  ASSERT_TRUE(d.click("[data-act=checkout-pay]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.pay-qr')", 20s)) << d.text("#app");
  d.script("document.getElementById('stage').scrollTop = 1e6; return null;");
  EXPECT_TRUE(screenshot("checkout-qr"));
  const std::string cashier = d.text(".pay-qr");
  const std::string origin = dev_->origin();
  ASSERT_EQ(cashier.rfind(origin + "/__dev/cashier?", 0), 0u) << cashier;
  const auto trade_at = cashier.find("trade_no=");
  ASSERT_NE(trade_at, std::string::npos) << cashier;
  const std::string trade_no = cashier.substr(trade_at + 9);
  {
    httplib::Client c("127.0.0.1", dev_->port());
    auto page = c.Get(cashier.substr(origin.size()).c_str());
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("/__dev/cashier/pay"), std::string::npos) << page->body;
    auto paid = c.Post("/__dev/cashier/pay", httplib::Params{{"trade_no", trade_no}});
    ASSERT_TRUE(paid && paid->status < 400) << (paid ? paid->body : "no answer");
  }
  // The 3000 ms watch sees the order paid, refreshes the account and shows the banner on sub.
  ASSERT_TRUE(d.wait_for("document.querySelector('[data-pay-ok]')", 30s)) << d.text("#app");
  EXPECT_EQ(d.text("[data-pay-ok] b"), "支付成功");
  EXPECT_EQ(screen_of(d), "sub");
  EXPECT_TRUE(screenshot("paid"));

  // The order shows as paid in the list.
  ASSERT_TRUE(d.click("[data-act=go][data-to=orders]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.order-card .order-status')", 20s)) << d.text("#app");
  EXPECT_NE(d.text("#stage").find(trade_no), std::string::npos) << d.text("#stage");
  EXPECT_NE(d.text("#stage").find(plan), std::string::npos);
  EXPECT_TRUE(screenshot("orders"));
  ASSERT_TRUE(d.click("[data-act=order-open][data-trade='" + trade_no + "']")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('[data-act=order-back]')", 20s));
  EXPECT_TRUE(screenshot("order-detail"));

  // Connect in rule mode and watch the session totals move with traffic through the mixed port.
  ASSERT_TRUE(d.click(".tabbar [data-tab=home]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "home"));
  ASSERT_TRUE(d.click("[data-act=mode][data-mode=rule]")) << d.last_error();
  ASSERT_TRUE(d.click("[data-act=power]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('[data-kernel-title]').textContent !== '连接中'", 90s))
      << d.text("#app");
  if (d.text("#notice") == kPendingText || d.text("[data-kernel-detail]") == kPendingText) {
    skipped.push_back("connect and traffic: connect_kernel answers " + std::string(kPendingText));
    EXPECT_TRUE(screenshot("home-connect-pending"));
  } else {
    ASSERT_EQ(d.text("[data-kernel-title]"), "已连接") << d.text("[data-kernel-detail]");
    EXPECT_TRUE(screenshot("home-connected"));
    EXPECT_NE(mac_proxies().find("web=127.0.0.1:7899"), std::string::npos) << mac_proxies();
    httplib::Server target;
    target.Get("/blob", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(4 << 20, 'x'), "application/octet-stream");
    });
    const int port = target.bind_to_any_port("127.0.0.1");
    std::thread serve([&] { target.listen_after_bind(); });
    const std::string before = d.text("[data-download-total]");
    for (int i = 0; i < 3; ++i) {
      httplib::Client c("127.0.0.1", port);
      c.set_proxy("127.0.0.1", 7899);
      auto res = c.Get("/blob");
      EXPECT_TRUE(res && res->status == 200);
    }
    EXPECT_TRUE(d.wait_for("document.querySelector('[data-download-total]').textContent !== " + json(before).dump(), 10s))
        << before;
    target.stop();
    serve.join();
    ASSERT_TRUE(d.click("[data-act=power]")) << d.last_error();
    EXPECT_TRUE(d.wait_for("document.querySelector('[data-kernel-title]').textContent === '未连接'", 60s));
  }

  // A ticket: open it, let the staff answer, read the answer.
  ASSERT_TRUE(d.click(".tabbar [data-tab=me]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "settings"));
  EXPECT_TRUE(screenshot("settings"));
  ASSERT_TRUE(d.click(".topbar [data-act=back]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "me"));
  EXPECT_TRUE(screenshot("me"));
  ASSERT_TRUE(d.click("[data-act=go][data-to=tickets]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('[data-act=ticket-new]') && !document.querySelector('#stage .empty')?.textContent.startsWith('正在')", 20s));
  ASSERT_TRUE(d.click("[data-act=ticket-new]")) << d.last_error();
  ASSERT_TRUE(d.type("input[name=ticketSubject]", "无法连接东京节点"));
  ASSERT_TRUE(d.type("textarea[name=ticketBody]", "从今早开始连不上，换节点也一样。"));
  EXPECT_TRUE(screenshot("ticket-new"));
  ASSERT_TRUE(d.click("[data-act=ticket-save]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('[data-act=ticket-open]')", 20s)) << d.text("#app");
  EXPECT_EQ(d.text("#notice"), "工单已提交。");
  EXPECT_TRUE(screenshot("tickets"));
  const json id = d.script("return Number(document.querySelector('[data-act=ticket-open]').dataset.id);");
  ASSERT_TRUE(id.is_number_integer()) << id;
  auto answered = dev_post("/__dev/tickets/answer", {{"id", id}, {"message", "您好，请更新到最新版本后重试。"}});
  ASSERT_TRUE(answered && answered->status / 100 == 2) << (answered ? answered->body : "no answer");
  ASSERT_TRUE(d.click("[data-act=ticket-open]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelectorAll('.ticket-msg').length === 2", 20s)) << d.text("#app");
  EXPECT_EQ(d.script("return [...document.querySelectorAll('.ticket-msg .k')].map(e => e.textContent);"),
            json::parse(R"(["我", "客服"])"));
  EXPECT_EQ(d.text(".ticket-msg:last-child p"), "您好，请更新到最新版本后重试。");
  EXPECT_EQ(d.text(".ticket-msg p"), "从今早开始连不上，换节点也一样。");
  EXPECT_TRUE(screenshot("ticket"));

  // The invitation page.
  ASSERT_TRUE(d.click(".subhead [data-act=ticket-back]")) << d.last_error();
  ASSERT_TRUE(d.click(".subhead [data-act=back]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "me"));
  ASSERT_TRUE(d.click("[data-act=go][data-to=invite]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.invite-code-lg') || document.querySelector('.qr-card .invite-link')", 20s));
  EXPECT_TRUE(screenshot("invite"));

  // Notices: the list with its unread dots; open one, acknowledge it, back on the list.
  ASSERT_TRUE(d.click(".subhead [data-act=back]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "me"));
  ASSERT_TRUE(d.click("[data-act=go][data-to=notices]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.board-list .menu-row')", 20s)) << d.text("#app");
  EXPECT_TRUE(screenshot("notices"));
  const json unread_before = d.script("return document.querySelectorAll('.board-list .unread').length;");
  ASSERT_TRUE(d.click(".board-list .menu-row .unread")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.board-detail')", 10s));
  EXPECT_FALSE(d.text(".board-detail .body").empty());
  EXPECT_TRUE(screenshot("notice-detail"));
  ASSERT_TRUE(d.click(".board-detail [data-act=board-ack]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.board-list') && document.querySelectorAll('.board-list .unread').length === " +
                             std::to_string(unread_before.get<int>() - 1), 20s))
      << d.text("#app");
  // The popup acknowledged at the start stays read.
  EXPECT_NE(d.text(".board-list").find(popup_title), std::string::npos);

  // Activity: the connection log and the week's traffic from the service.
  ASSERT_TRUE(d.click(".tabbar [data-tab=dyn]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.dyn-card, .dyn-empty') && !document.querySelector('.dyn-empty p')?.textContent.startsWith('正在')", 20s));
  EXPECT_TRUE(screenshot("dyn-logs"));
  ASSERT_TRUE(d.click("[data-act=dyn][data-seg=traffic]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.querySelector('.dyn-traffic')", 20s)) << d.text("#app");
  const json days = d.script("return [...document.querySelectorAll('.dyn-day')].map(e => e.textContent);");
  EXPECT_GE(days.size(), 1u) << days;
  EXPECT_LE(days.size(), 7u) << days;
  EXPECT_EQ(d.text(".dyn-dump").rfind("接口 ", 0), 0u) << d.text(".dyn-dump");
  EXPECT_TRUE(screenshot("dyn-traffic"));

  // About, then sign out from the menu.
  ASSERT_TRUE(d.click(".tabbar [data-tab=me]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "settings"));
  ASSERT_TRUE(d.click("[data-act=set][data-key=about]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "about"));
  EXPECT_TRUE(screenshot("about"));
  ASSERT_TRUE(d.click(".tabbar [data-tab=me]")) << d.last_error();
  ASSERT_TRUE(d.click(".topbar [data-act=back]")) << d.last_error();
  ASSERT_TRUE(on_screen(d, "me"));
  ASSERT_TRUE(d.click("[data-act=logout-ask]")) << d.last_error();
  EXPECT_TRUE(screenshot("sign-out"));
  ASSERT_TRUE(d.click("[data-act=logout-confirm]")) << d.last_error();
  ASSERT_TRUE(d.wait_for("document.getElementById('login-form')", 60s)) << d.text("#app");

  // The simulated Mac's network services and their proxies are as they were.
  EXPECT_EQ(mac_proxies(), proxies_before);

  if (!skipped.empty()) {
    std::string why;
    for (const auto& step : skipped) why += step + "; ";
    GTEST_SKIP() << "every other step passed; skipped: " << why;
  }
}

}  // namespace
