// The real window under Xvfb: the program's page from the asset table, the host bridge and its
// rejection texts driven through WebKitWebDriver, the bridge under load against the dev service,
// the exit event's clean-up (also while a sign-in's prefetch still runs), the single-instance
// lock and a failing setup hook. Each case starts its own Xvfb (a free display number), its own
// WebDriver port and, where it needs one, its own dev service, so cases run in parallel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <optional>
#include <stdexcept>

#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace {

namespace fs = std::filesystem;
namespace testsupport = vorla::testsupport;
using namespace std::chrono_literals;

const std::string kBin = VORLA_BIN_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One child process with its output in files, in a process group of its own (the window program
// starts helpers of its own), killed with its group if still running at the end.
testsupport::TestProcess start_child(std::vector<std::string> argv,
                                     const std::map<std::string, std::string>& env,
                                     const fs::path& out, const fs::path& err,
                                     std::vector<int> keep_fds = {}) {
  auto started = testsupport::TestProcess::start({.argv = std::move(argv),
                                                  .env = env,
                                                  .out = testsupport::Stream::file(out),
                                                  .err = testsupport::Stream::file(err),
                                                  .keep_fds = std::move(keep_fds),
                                                  .own_group = true});
  if (!started) throw std::runtime_error(started.error());
  return std::move(started).value();
}

// The exit status within the timeout, or -1 (still running, or ended by a signal).
int exit_within(testsupport::TestProcess& child, std::chrono::milliseconds timeout) {
  return child.wait_exit(timeout).value_or(-1);
}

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

// The dev service of the build's bin folder on a port the system picks, with its "/__dev/"
// controls. The process dies with the test. One owner.
class DevService {
 public:
  explicit DevService(const fs::path& err) {
    auto started = testsupport::TestProcess::start(
        {.argv = {kBin + "/devservice", "--listen", "127.0.0.1:0"},
         .out = testsupport::Stream::pipe(),
         .err = testsupport::Stream::file(err)});
    if (!started) throw std::runtime_error(started.error());
    process_.emplace(std::move(started).value());
    std::string buffer;
    const std::optional<std::string> line =
        testsupport::read_line(process_->stdout_fd(), buffer, 10s);
    constexpr std::string_view kListening = "listening on 127.0.0.1:";
    if (!line || !line->starts_with(kListening)) {
      throw std::runtime_error("the dev service did not come up: " + line.value_or("(nothing)"));
    }
    port_ = std::stoi(line->substr(kListening.size()));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // POST /__dev/faults; false when the service refused it.
  bool arm_fault(const nlohmann::json& fault) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Post("/__dev/faults", fault.dump(), "application/json");
    return res && res->status == 204;
  }
  // The logged requests of one API path.
  std::size_t requests_of(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/__dev/requests");
    if (!res || res->status != 200) return 0;
    std::size_t n = 0;
    for (const auto& r : nlohmann::json::parse(res->body, nullptr, false)) {
      n += r.is_object() && r.value("path", "") == path;
    }
    return n;
  }
  // The demo account's subscription as served, without the white space around it (as the
  // program caches it).
  std::string subscription() const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get("/__dev/subscription?email=demo%40vorlanix.test");
    if (!res || res->status != 200) return "";
    std::string body = nlohmann::json::parse(res->body, nullptr, false).value("body", "");
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return body.substr(first, body.find_last_not_of(" \t\r\n") - first + 1);
  }
  void reset() const {
    httplib::Client c("127.0.0.1", port_);
    c.Delete("/__dev/faults");
    c.Delete("/__dev/requests");
  }

 private:
  std::optional<testsupport::TestProcess> process_;
  int port_ = 0;
};

// The first line of a sanitizer's report in a program's standard error; empty when there is none.
std::string sanitizer_report(const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    for (const char* mark : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer",
                             "runtime error:"}) {
      if (line.find(mark) != std::string::npos) return line;
    }
  }
  return "";
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("e2e-window");
    root_ = folder_->path();
    home_ = root_ / "home";
    fs::create_directories(home_);
    // Xvfb picks a free display and writes its number to the pipe. With -noreset it stays up
    // when its last client goes: a server resetting then refuses the next program for a moment.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_.emplace(start_child({VORLA_XVFB, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                               "1280x1024x24", "-nolisten", "tcp", "-noreset"},
                              {}, root_ / "xvfb.out", root_ / "xvfb.err", {fds[1]}));
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << slurp(root_ / "xvfb.err");
    display_ = ":" + number;
    // The system's data folders without "applications" (see env()).
    fs::create_directories(root_ / "xdg-data");
    for (const char* keep : {"glib-2.0", "mime", "icons", "themes", "fonts"}) {
      std::error_code ec;
      fs::create_directory_symlink(fs::path("/usr/share") / keep, root_ / "xdg-data" / keep, ec);
    }
    // A simulated Mac of this case's own: the exit's clean-up runs the tools.
    auto tools = testsupport::StandinTools::make(tools_dir());
    ASSERT_TRUE(tools) << tools.error();
  }
  void TearDown() override {
    dev_.reset();
    xvfb_.reset();
    folder_.reset();
  }
  fs::path tools_dir() const { return root_ / "macos-tools"; }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_},
            {"HOME", home_.string()},
            {"VORLANE_TOOLS_DIR", tools_dir().string()},
            {"VORLA_E2E_CLEANUP_LOG", (root_ / "cleanup.log").string()},
            {"GDK_BACKEND", "x11"},
            // No URL handlers at all: what the opener is handed fails to launch, so no test
            // ever starts a browser.
            {"XDG_DATA_DIRS", (root_ / "xdg-data").string()},
            {"XDG_DATA_HOME", (root_ / "data-home").string()},
            {"XDG_CONFIG_DIRS", (root_ / "no-config-dirs").string()},
            {"XDG_CONFIG_HOME", (root_ / "config-home").string()},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  }
  // env() with the program's service addresses (the start-up's catalogue and origins) pointed at
  // the case's own dev service.
  std::map<std::string, std::string> env_with_service() const {
    auto e = env();
    std::string catalogs;
    for (int n = 1; n <= 6; ++n) {
      catalogs += dev_->origin() + "/catalogs/" + std::to_string(n) + "/apis.json ";
    }
    e["VORLANE_TEST_CATALOG_URLS"] = catalogs;
    e["VORLANE_TEST_BUILTIN_ORIGINS"] = dev_->origin();
    return e;
  }
  void start_dev_service() { dev_.emplace(root_ / "devservice.err"); }
  fs::path data_dir() const { return home_ / "Library" / "Application Support" / "net.vorlane.client"; }
  std::string cleanup_log() const { return slurp(root_ / "cleanup.log"); }
  // Whether a window with this title shows up on the test's display in time (xwininfo).
  bool wait_for_window(const std::string& title, std::chrono::milliseconds timeout) const {
    const std::string cmd = "xwininfo -display " + display_ + " -root -tree 2>/dev/null";
    return testsupport::eventually(
        [&] {
          std::string listing;
          if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
              listing.append(buf, n);
            }
            ::pclose(p);
          }
          return listing.find("\"" + title + "\"") != std::string::npos;
        },
        timeout, 50ms);
  }

  std::optional<testsupport::TempDir> folder_;
  fs::path root_, home_;
  std::string display_;
  std::optional<testsupport::TestProcess> xvfb_;
  std::optional<DevService> dev_;
};

// A WebDriver session on the e2e program: one the driver starts, or (with `target`, the port of a
// program started with WEBKIT_INSPECTOR_SERVER=127.0.0.1:PORT) one on a program the test owns.
class Session {
 public:
  Session(const std::map<std::string, std::string>& env, const fs::path& dir,
          std::optional<int> target = std::nullopt)
      : port_(free_port()),
        driver_(start_child(driver_argv(port_, target), env, dir / "driver.out",
                            dir / "driver.err")),
        http_("127.0.0.1", port_) {
    http_.set_connection_timeout(2, 0);
    http_.set_read_timeout(150, 0);
    nlohmann::json options = nlohmann::json::object();
    if (!target) {
      options = {{"webkitgtk:browserOptions",
                  {{"binary", kBin + "/vorlane-client-e2e"}, {"args", nlohmann::json::array()}}}};
    }
    const nlohmann::json caps = {{"capabilities", {{"alwaysMatch", options}}}};
    // The driver takes a moment to listen.
    (void)testsupport::eventually(
        [&] {
          auto res = http_.Post("/session", caps.dump(), "application/json");
          if (!res || res->status != 200) return false;
          id_ = nlohmann::json::parse(res->body)["value"]["sessionId"].get<std::string>();
          return true;
        },
        10s, 50ms);
  }
  bool ok() const { return !id_.empty(); }
  nlohmann::json get(const std::string& what) {
    auto res = http_.Get(("/session/" + id_ + "/" + what).c_str());
    return res ? nlohmann::json::parse(res->body)["value"] : nlohmann::json();
  }
  nlohmann::json script(const std::string& body, bool async = false) {
    nlohmann::json req = {{"script", body}, {"args", nlohmann::json::array()}};
    auto res = http_.Post(("/session/" + id_ + (async ? "/execute/async" : "/execute/sync")).c_str(),
                          req.dump(), "application/json");
    return res ? nlohmann::json::parse(res->body)["value"] : nlohmann::json();
  }
  // invoke(name, args) in the page: "OK <JSON of the value>" or "ERR <rejection text>".
  std::string invoke(const std::string& name, const std::string& args_js) {
    auto v = script("const done = arguments[0]; window.vorlaHost.invoke(" +
                        nlohmann::json(name).dump() + ", " + args_js +
                        ").then((v) => done('OK ' + JSON.stringify(v)), "
                        "(e) => done('ERR ' + (typeof e === 'string' ? e : 'non-text ' + e)));",
                    true);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  void navigate(const std::string& url) {
    http_.Post(("/session/" + id_ + "/url").c_str(), nlohmann::json({{"url", url}}).dump(),
               "application/json");
  }
  // How long an async script may run before the driver gives up on it.
  void set_script_timeout(std::chrono::milliseconds limit) {
    http_.Post(("/session/" + id_ + "/timeouts").c_str(),
               nlohmann::json({{"script", limit.count()}}).dump(), "application/json");
  }
  ~Session() {
    if (!id_.empty()) http_.Delete(("/session/" + id_).c_str());
  }

 private:
  static std::vector<std::string> driver_argv(int port, std::optional<int> target) {
    std::vector<std::string> argv = {VORLA_WEBKIT_DRIVER, "--host=127.0.0.1",
                                     "--port=" + std::to_string(port)};
    if (target) argv.push_back("--target=127.0.0.1:" + std::to_string(*target));
    return argv;
  }

  int port_;
  testsupport::TestProcess driver_;
  httplib::Client http_;
  std::string id_;
};

TEST_F(WindowTest, PageFromAssetTableAndBridgeAnswers) {
  Session s(env(), root_);
  ASSERT_TRUE(s.ok()) << slurp(root_ / "driver.err");
  EXPECT_EQ(s.get("title"), "Vorlanix");
  EXPECT_EQ(s.script("return [location.href, window.innerWidth, window.innerHeight];"),
            nlohmann::json::parse(R"(["app://localhost/index.html", 414, 860])"));
  // The stylesheet came from the table: the page root has its colour.
  EXPECT_EQ(s.script("return getComputedStyle(document.getElementById('app')).backgroundColor;"),
            "rgb(237, 237, 242)");
  EXPECT_EQ(s.invoke("load_prefs", "{}"),
            R"(OK {"apiBase":"https://api.vorlanix1.test/api/v1","loggedIn":false,"email":""})");
  EXPECT_EQ(s.invoke("nope", "{}"), "ERR Command nope not found");
  EXPECT_EQ(s.invoke("load_ticket", "{id: '3'}"),
            "ERR invalid args `id` for command `load_ticket`: invalid type: string \"3\", "
            "expected i64");
  EXPECT_EQ(s.invoke("test_only_throw", "{}"), "ERR task failed");
  EXPECT_EQ(s.invoke("load_prefs", "undefined").substr(0, 3), "OK ");  // still answering
  EXPECT_EQ(s.invoke("plugin:window|title", "{}"), R"(OK "Vorlanix")");
  EXPECT_EQ(s.invoke("plugin:window|set_title", "{title: 'x'}"),
            "ERR plugin:window|set_title not allowed. Permissions associated with this command: "
            "core:window:allow-set-title");
  EXPECT_EQ(s.get("title"), "Vorlanix");
  EXPECT_EQ(s.invoke("plugin:window|theme", "{}"), R"(OK "dark")");  // set by the setup hook

  // The opener's script takes a "_blank" link of an allowed protocol away from the web view; other
  // protocols stay with it. A listener added after the opener's sees the outcome.
  EXPECT_EQ(s.script(R"JS(
    document.body.insertAdjacentHTML("beforeend",
        '<a id="web" href="https://example.test/" target="_blank">w</a>' +
        '<a id="ftp" href="ftp://example.test/" target="_blank">f</a>' +
        '<a id="same" href="https://example.test/">s</a>');
    const seen = [];
    window.addEventListener("click", (e) => { seen.push(e.target.id + ":" + e.defaultPrevented);
                                              e.preventDefault(); });
    for (const id of ["web", "ftp", "same"]) {
      document.getElementById(id).dispatchEvent(
          new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
    }
    return seen;)JS"),
            nlohmann::json::parse(R"(["web:true", "ftp:false", "same:false"])"));

  // The handler checks the per-run key even on the app's own page...
  const std::string raw_post =
      "const done = arguments[0]; window.webkit.messageHandlers.vorlaHost.postMessage("
      "JSON.stringify({key: 'guess', kind: 'invoke', cmd: 'load_prefs', args: {}}))"
      ".then((v) => done('OK ' + v), (e) => done('ERR ' + e.message));";
  EXPECT_EQ(s.script(raw_post, true), "ERR invoke refused: invalid invoke key");
  // ...and answers no page of another origin, which gets no bridge at all.
  s.navigate("about:blank");
  EXPECT_EQ(s.script("return typeof window.vorlaHost;"), "undefined");
  EXPECT_EQ(s.script(raw_post, true), "ERR invoke refused: not the app page");
}

// The bridge under load: 600 mixed calls from the page, 32 in flight: local commands, calls the
// dispatcher rejects, and commands of the signed-in account against the dev service, which answers
// some of them late, with a server error, with a page that is no answer, or by dropping the
// connection. Each promise settles once, resolved with its command's shape (a failed service call
// keeps it) or rejected with a text.
TEST_F(WindowTest, BridgeSoakSettlesEveryCallWithItsShape) {
  ASSERT_NO_THROW(start_dev_service());
  Session s(env_with_service(), root_);
  ASSERT_TRUE(s.ok()) << slurp(root_ / "driver.err");
  s.set_script_timeout(120s);
  const std::string signed_in = s.invoke(
      "login", nlohmann::json({{"email", "demo@vorlanix.test"},
                               {"password", "demo-pass-1"},
                               {"apiBase", dev_->origin()}})
                   .dump());
  ASSERT_NE(signed_in.find(R"("ok":true)"), std::string::npos) << signed_in;
  // Taken in the order armed: the specific paths first, then late answers on every path.
  for (const nlohmann::json& fault : {
           nlohmann::json{{"path", "/user/order/fetch"}, {"mode", "reply"}, {"status", 500},
                          {"body", "<html>busy</html>"}, {"count", 6}},
           nlohmann::json{{"path", "/user/plan/fetch"}, {"mode", "reply"}, {"status", 200},
                          {"content_type", "text/html"}, {"body", "<html>maintenance</html>"},
                          {"count", 6}},
           nlohmann::json{{"path", "/user/ticket/fetch"}, {"mode", "close"}, {"announced", 400},
                          {"sent", 20}, {"count", 4}},
           nlohmann::json{{"path", "*"}, {"mode", "delay"}, {"ms", 150}, {"count", 60}}}) {
    ASSERT_TRUE(dev_->arm_fault(fault)) << fault.dump();
  }
  const nlohmann::json result = s.script(R"JS(
    const done = arguments[0];
    const framed = (...keys) => (v) => v !== null && typeof v === "object" &&
        ["ok", "relogin", "message", ...keys].every((k) => k in v);
    const mix = [
      ["load_prefs", {}, (v) => v !== null && typeof v === "object" && "apiBase" in v],
      ["load_local_profile", {}, (v) => v !== null && "nickname" in v && "avatarDataUrl" in v],
      ["load_connection_log", {}, (v) => Array.isArray(v)],
      ["note_connection", {message: "soak"}, (v) => v === null],
      ["snooze_notice", {id: 1, day: "2026-12-26"}, (v) => v === null],
      ["dismiss_notice", {id: 2}, (v) => v === null],
      ["load_ticket", {id: "3"}, null],
      ["nope", {}, null],
      ["refresh_home", {}, framed("email", "plan", "traffic")],
      ["load_plans", {}, framed("plans")],
      ["load_orders", {}, framed("orders")],
      ["load_payment_methods", {}, framed("methods")],
      ["load_tickets", {}, framed("tickets")],
      ["load_ticket", {id: 1}, framed("ticket", "messages")],
      ["load_invite", {}, framed("link", "code", "records")],
      ["load_traffic_log", {offsetSecs: 28800, nowUnix: 1766707200}, framed()],
      ["load_notices", {today: "2026-12-26", sessionHidden: []}, (v) => v !== null &&
          ["ok", "items", "dismissed", "snoozes", "bannerId", "modalId"].every((k) => k in v)],
      ["check_order", {tradeNo: "soak-none"}, framed("status", "action")],
      ["load_order_detail", {tradeNo: "soak-none"}, framed("order")],
    ];
    const total = 600, inFlight = 32;
    const settled = new Array(total).fill(0);
    const bad = [];
    const failed = {};  // service commands answered with ok: false, by command
    let next = 0, open = 0;
    const finish = () => done({settled, bad, failed});
    const launch = () => {
      while (open < inFlight && next < total) {
        const i = next++;
        const [name, args, check] = mix[i % mix.length];
        open++;
        window.vorlaHost.invoke(name, args).then(
            (v) => {
              if (!check || !check(v)) bad.push(name + " resolved " + JSON.stringify(v));
              else if (v !== null && v.ok === false) failed[name] = (failed[name] || 0) + 1;
            },
            (e) => { if (check || typeof e !== "string") bad.push(name + " rejected " + e); })
          .finally(() => {
            settled[i]++;
            open--;
            if (next < total) launch(); else if (open === 0) setTimeout(finish, 300);
          });
      }
    };
    launch();)JS",
                                         true);
  ASSERT_TRUE(result.is_object()) << result.dump();
  const auto& settled = result["settled"];
  ASSERT_EQ(settled.size(), 600u);
  for (std::size_t i = 0; i < settled.size(); ++i) EXPECT_EQ(settled[i], 1) << "call " << i;
  EXPECT_EQ(result["bad"], nlohmann::json::array()) << result["bad"].dump();
  // The injected errors reached the page as failed replies of their commands.
  const nlohmann::json& failed = result["failed"];
  for (const char* command : {"load_orders", "load_plans"}) {
    EXPECT_GT(failed.value(command, 0), 0) << command << ": " << failed.dump();
  }
  // The dropped connections fall on the ticket list or on one ticket, whichever asked first.
  EXPECT_GT(failed.value("load_tickets", 0) + failed.value("load_ticket", 0), 0) << failed.dump();
}

// The app:// scheme sends the page's Content-Security-Policy: script injected into the page, an
// inline handler, a style attribute and an image of another host are refused and reported, while
// the page's own script, stylesheet and images and the host bridge go on working.
TEST_F(WindowTest, PagePolicyRefusesInjectedScript) {
  Session s(env(), root_);
  ASSERT_TRUE(s.ok()) << slurp(root_ / "driver.err");
  const nlohmann::json result = s.script(R"JS(
    const done = arguments[0];
    const refused = [];
    document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
    const script = document.createElement("script");
    script.textContent = "window.__pwned = 'inline script';";
    document.body.append(script);
    document.body.insertAdjacentHTML("beforeend",
        '<img id="probe-handler" src="/brand.png" onload="window.__pwned = \'handler\'">' +
        '<p id="probe-style" style="color: rgb(255, 0, 0)">x</p>' +
        '<img id="probe-remote" src="http://127.0.0.1:9/x.png">');
    const img = document.getElementById("probe-handler");
    new Promise((r) => img.complete ? r() : img.addEventListener("load", r, { once: true }))
      .then(() => new Promise((r) => setTimeout(r, 300)))
      .then(() => done({
        pwned: window.__pwned === undefined ? null : window.__pwned,
        styled: getComputedStyle(document.getElementById("probe-style")).color === "rgb(255, 0, 0)",
        brandDrawn: img.naturalWidth,
        refused: [...new Set(refused)].sort(),
      }));)JS",
                                         true);
  ASSERT_TRUE(result.is_object()) << result.dump();
  EXPECT_EQ(result["pwned"], nullptr);
  EXPECT_EQ(result["styled"], false);
  EXPECT_EQ(result["brandDrawn"], 128);  // an image of the page itself loads
  const nlohmann::json& refused = result["refused"];
  for (const char* directive : {"script-src-elem", "script-src-attr", "style-src-attr", "img-src"}) {
    EXPECT_TRUE(std::find(refused.begin(), refused.end(), directive) != refused.end())
        << directive << " not refused: " << refused.dump();
  }
  // The page's own stylesheet applied, and the bridge still answers.
  EXPECT_EQ(s.script("return getComputedStyle(document.getElementById('app')).backgroundColor;"),
            "rgb(237, 237, 242)");
  EXPECT_EQ(s.invoke("load_prefs", "{}").substr(0, 3), "OK ");
}

TEST_F(WindowTest, ExitCleansUpOnceAndSecondInstanceTouchesNothing) {
  testsupport::TestProcess first =
      start_child({kBin + "/vorlane-client-e2e"}, env(), root_ / "first.out", root_ / "first.err");
  // The window is mapped in the same step that runs the setup hook, after the quit signals are
  // handled by the loop: once it is on the screen, SIGTERM takes the exit path.
  ASSERT_TRUE(wait_for_window("Vorlanix", 30s)) << slurp(root_ / "first.err");
  ASSERT_EQ(exit_within(first, 0ms), -1) << slurp(root_ / "first.err");

  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(data_dir())) before.push_back(e.path().string());
  const auto lock_time = fs::last_write_time(data_dir() / "vorlane-client.lock");
  testsupport::TestProcess second =
      start_child({kBin + "/vorlane-client"}, env(), root_ / "second.out", root_ / "second.err");
  EXPECT_EQ(exit_within(second, 10s), 0);
  EXPECT_EQ(slurp(root_ / "second.err"), "Vorlanix 已在运行。\n");
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(data_dir())) after.push_back(e.path().string());
  EXPECT_EQ(before, after);
  EXPECT_EQ(fs::last_write_time(data_dir() / "vorlane-client.lock"), lock_time);
  EXPECT_EQ(cleanup_log(), "");

  first.signal(SIGTERM);
  EXPECT_EQ(exit_within(first, 20s), 0) << slurp(root_ / "first.err");
  EXPECT_EQ(cleanup_log(), "disconnect_cleanup\n");
}

// The window quit right after a sign-in whose prefetch is still fetching the subscription (the
// dev service holds the account summary back). The program is the test's own child, and the
// WebDriver session attaches to it through its inspector port. Either way the exit's clean-up runs
// once and the program ends with status 0: a prefetch done within the end's grace has written its
// whole cache, one that is not is left behind without a file half-written.
TEST_F(WindowTest, QuitDuringTheSignInsPrefetchEndsInOrder) {
  ASSERT_NO_THROW(start_dev_service());
  struct Row {
    const char* name;
    int summary_delay_ms;
    bool cache_written;
  } rows[] = {
      {"prefetch done within the grace", 500, true},
      {"prefetch outliving the grace", 60000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home_ / "Library");
    fs::remove(root_ / "cleanup.log");
    dev_->reset();
    // The sign-in asks for the summary itself before it starts the prefetch: its own request
    // takes the first fault, the prefetch's the late one.
    ASSERT_TRUE(dev_->arm_fault({{"path", "/user/getSubscribe"}, {"mode", "delay"}, {"ms", 0}}));
    ASSERT_TRUE(dev_->arm_fault(
        {{"path", "/user/getSubscribe"}, {"mode", "delay"}, {"ms", row.summary_delay_ms}}));
    const int inspector = free_port();
    auto program_env = env_with_service();
    program_env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
    testsupport::TestProcess program = start_child({kBin + "/vorlane-client-e2e"}, program_env,
                                                   root_ / "quit.out", root_ / "quit.err");
    ASSERT_TRUE(wait_for_window("Vorlanix", 30s)) << slurp(root_ / "quit.err");
    {
      Session s(env(), root_, inspector);
      ASSERT_TRUE(s.ok()) << slurp(root_ / "driver.err");
      const std::string signed_in = s.invoke(
          "login", nlohmann::json({{"email", "demo@vorlanix.test"},
                                   {"password", "demo-pass-1"},
                                   {"apiBase", dev_->origin()}})
                       .dump());
      ASSERT_NE(signed_in.find(R"("ok":true)"), std::string::npos) << signed_in;
      // The prefetch has asked for the summary (after the sign-in itself), which comes late.
      ASSERT_TRUE(testsupport::eventually(
          [&] { return dev_->requests_of("/user/getSubscribe") == 2; }, 10s, 20ms));
      program.signal(SIGTERM);
      EXPECT_EQ(exit_within(program, 20s), 0) << slurp(root_ / "quit.err");
    }
    const std::string err = slurp(root_ / "quit.err");
    EXPECT_EQ(sanitizer_report(err), "") << err;
    EXPECT_EQ(cleanup_log(), "disconnect_cleanup\n");
    const auto session = nlohmann::json::parse(slurp(data_dir() / "session.json"), nullptr, false);
    EXPECT_TRUE(session.is_object());
    const fs::path cache = data_dir() / "subscribe-cache.yaml";
    if (row.cache_written) {
      EXPECT_EQ(slurp(cache), dev_->subscription());
    } else {
      EXPECT_FALSE(fs::exists(cache));
    }
    for (const auto& entry : fs::directory_iterator(data_dir())) {
      EXPECT_NE(entry.path().extension(), ".tmp") << "a temporary file is left: " << entry.path();
    }
  }
}

TEST_F(WindowTest, SetupFailureEndsTheProgramWithItsText) {
  testsupport::TestProcess forced = start_child({kBin + "/vorlane-client-e2e", "--fail-setup"},
                                                env(), root_ / "f.out", root_ / "f.err");
  EXPECT_EQ(exit_within(forced, 20s), 1);
  EXPECT_EQ(slurp(root_ / "f.err"), "test-only setup failure\n");
  EXPECT_EQ(cleanup_log(), "");  // no AppState, no exit clean-up

  // The real failure: the data folder cannot be created under a home that is a file.
  auto bad_env = env();
  bad_env["HOME"] = (root_ / "home-is-a-file").string();
  std::ofstream(root_ / "home-is-a-file") << "x";
  testsupport::TestProcess real =
      start_child({kBin + "/vorlane-client"}, bad_env, root_ / "r.out", root_ / "r.err");
  EXPECT_EQ(exit_within(real, 20s), 1);
  EXPECT_NE(slurp(root_ / "r.err").find("(os error 20)"), std::string::npos)
      << slurp(root_ / "r.err");
}

}  // namespace
