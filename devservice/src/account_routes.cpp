// The account area of the dev service: sign-in, registration with e-mail codes, password reset,
// the account summary and the subscription, with real state per account. Seeded with the demo
// account kDemoEmail / kDemoPassword. Endpoints (API paths below "/api/v1", both request forms):
//   POST /passport/auth/login            {email, password} -> {token, auth_data, is_admin}
//   POST /passport/comm/sendEmailVerify  {email}: a new six-digit code for that address
//   POST /passport/auth/register         {email, password, email_code[, invite_code]}
//   POST /passport/auth/forget           {email, password, email_code}: the new password
//   GET  /user/getSubscribe              the summary of the signed-in account
// Raw endpoints:
//   GET    /__sub/TOKEN                  the account's subscription (?b64=1 its base64 form);
//                                        unknown token: 403 "token is error". Seeded: a YAML
//                                        subscription whose nodes all point at 127.0.0.1, which the
//                                        stand-in kernel relays directly
//   GET    /__dev/email-codes?email=E    {"email", "code"}: the code last sent to E (404 if none)
//   DELETE /__dev/sessions               revokes every sign-in made here (the next summary answers
//                                        401)
//   POST   /__dev/subscription           {"email" (default: the demo account), "body" (text),
//                                        "status" (100-599, default 200)}: from now on /__sub/TOKEN
//                                        of that account answers this body, as given, with that
//                                        status (so a test can put "x-standin" behaviours of the
//                                        stand-in kernel into the configuration). 204; 400 for a
//                                        bad request, 404 for an unknown account
//   GET    /__dev/subscription?email=E   {"email", "body", "status"}: what /__sub/TOKEN answers now
//   DELETE /__dev/subscription?email=E   back to the seeded subscription (no email: every account)
// State lives as long as the server; guarded by DevState::mu.
#include <httplib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api_route.hpp"
#include "area_auth.hpp"
#include "dev_crypto.hpp"
#include "routes.hpp"

namespace vorla::dev {
namespace {

using nlohmann::ordered_json;

// Also printed by `devservice --help`.
constexpr std::string_view kDemoEmail = "demo@vorlanix.test";
constexpr std::string_view kDemoPassword = "demo-pass-1";

// What /__sub/TOKEN answers for one account.
struct DevSubscription {
  std::string body;
  int status = 200;
};

struct DevAccount {
  std::string email;
  std::string password;
  std::string sub_token;  // the subscription's token
  std::string invite_code;
  std::optional<DevSubscription> subscription;  // set by POST /__dev/subscription; none: seeded
};

struct AccountBook {
  std::vector<DevAccount> accounts;
  std::map<std::string, std::string> sessions;  // "Authorization" value -> e-mail
  std::map<std::string, std::string> codes;     // e-mail -> last code sent
};

std::string field(const DevRequest& req, const char* key) {
  if (!req.json.is_object()) return {};
  auto it = req.json.find(key);
  return it != req.json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

DevAccount* find_account(AccountBook& book, const std::string& email) {
  for (DevAccount& a : book.accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// The sign-in is also published to the other account areas (notices, tickets, invitation,
// traffic), which accept DevState::areas.sessions.
DevReply sign_in(DevState& state, AccountBook& book, const DevAccount& account) {
  const std::string auth_data = "Bearer " + to_hex(random_bytes(16));
  book.sessions[auth_data] = account.email;
  state.areas.sessions[auth_data] = account.email;
  ordered_json data;
  data["token"] = to_hex(random_bytes(16));
  data["auth_data"] = auth_data;
  data["is_admin"] = false;
  return ok_reply(std::move(data));
}

// The code check of registration and reset; the code is used up by a success.
bool take_code(AccountBook& book, const std::string& email, const std::string& code) {
  auto it = book.codes.find(email);
  if (it == book.codes.end() || code.empty() || it->second != code) return false;
  book.codes.erase(it);
  return true;
}

// A subscription as a provider serves it: nodes of several regions (the names carry the flag and
// the region, as users know them), region groups, an automatic choice and a fallback, and rules.
// Every node points at 127.0.0.1; the stand-in kernel relays each connection directly, so a test
// reaches its own loopback servers through any node.
std::string seeded_subscription() {
  return R"(proxies:
  - {name: "🇭🇰 香港 01", type: ss, server: 127.0.0.1, port: 17001, cipher: aes-128-gcm, password: dev-only-1, udp: true}
  - {name: "🇭🇰 香港 02 IPLC", type: trojan, server: 127.0.0.1, port: 17002, password: dev-only-2, sni: hk2.vorlanix.test, skip-cert-verify: true, udp: true}
  - {name: "🇯🇵 日本 东京 01", type: vmess, server: 127.0.0.1, port: 17003, uuid: 6f1c2a2e-8d0b-4c59-9a53-1d7e0c2b4a01, alterId: 0, cipher: auto, udp: true}
  - {name: "🇯🇵 日本 大阪 02", type: ss, server: 127.0.0.1, port: 17004, cipher: chacha20-ietf-poly1305, password: dev-only-4, udp: true}
  - {name: "🇺🇸 美国 洛杉矶 01", type: socks5, server: 127.0.0.1, port: 17005, udp: true}
  - {name: "🇸🇬 新加坡 01", type: http, server: 127.0.0.1, port: 17006}
  - {name: "🇹🇼 台湾 01", type: ss, server: 127.0.0.1, port: 17007, cipher: aes-256-gcm, password: dev-only-7, udp: true}
proxy-groups:
  - {name: 节点选择, type: select, proxies: [自动选择, 故障转移, 香港节点, 日本节点, 美国节点, "🇸🇬 新加坡 01", "🇹🇼 台湾 01", DIRECT]}
  - {name: 自动选择, type: url-test, url: "http://www.gstatic.com/generate_204", interval: 300, tolerance: 50, proxies: ["🇭🇰 香港 01", "🇭🇰 香港 02 IPLC", "🇯🇵 日本 东京 01", "🇯🇵 日本 大阪 02", "🇺🇸 美国 洛杉矶 01", "🇸🇬 新加坡 01", "🇹🇼 台湾 01"]}
  - {name: 故障转移, type: fallback, url: "http://www.gstatic.com/generate_204", interval: 300, proxies: ["🇭🇰 香港 01", "🇯🇵 日本 东京 01", "🇺🇸 美国 洛杉矶 01"]}
  - {name: 香港节点, type: select, proxies: ["🇭🇰 香港 01", "🇭🇰 香港 02 IPLC"]}
  - {name: 日本节点, type: select, proxies: ["🇯🇵 日本 东京 01", "🇯🇵 日本 大阪 02"]}
  - {name: 美国节点, type: select, proxies: ["🇺🇸 美国 洛杉矶 01"]}
rules:
  - DOMAIN-SUFFIX,local,DIRECT
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - GEOIP,CN,DIRECT
  - MATCH,节点选择
)";
}

DevSubscription subscription_of(const DevAccount& account) {
  return account.subscription ? *account.subscription : DevSubscription{seeded_subscription(), 200};
}

void register_passport(httplib::Server& server, DevState& state, const std::shared_ptr<AccountBook>& book) {
  api_route(server, state, "POST", "/passport/auth/login", [book](DevState& st, const DevRequest& req) {
    const DevAccount* account = find_account(*book, field(req, "email"));
    if (account == nullptr || account->password != field(req, "password")) {
      return fail_reply(400, "邮箱或密码错误");
    }
    return sign_in(st, *book, *account);
  });
  api_route(server, state, "POST", "/passport/comm/sendEmailVerify", [book](DevState&, const DevRequest& req) {
    const std::string email = field(req, "email");
    if (email.empty()) return fail_reply(422, "邮箱不能为空");
    const std::string r = random_bytes(4);
    const unsigned n = (static_cast<unsigned char>(r[0]) << 16 | static_cast<unsigned char>(r[1]) << 8 |
                        static_cast<unsigned char>(r[2])) % 1000000;
    char code[8];
    std::snprintf(code, sizeof code, "%06u", n);
    book->codes[email] = code;
    return ok_reply(true);
  });
  api_route(server, state, "POST", "/passport/auth/register", [book](DevState& st, const DevRequest& req) {
    const std::string email = field(req, "email");
    const std::string password = field(req, "password");
    if (email.empty() || password.empty()) return fail_reply(422, "邮箱和密码不能为空");
    if (find_account(*book, email) != nullptr) return fail_reply(400, "邮箱已在系统中存在");
    if (!take_code(*book, email, field(req, "email_code"))) return fail_reply(400, "邮箱验证码有误");
    book->accounts.push_back(DevAccount{email, password, to_hex(random_bytes(16)),
                                        field(req, "invite_code"), std::nullopt});
    return sign_in(st, *book, book->accounts.back());
  });
  api_route(server, state, "POST", "/passport/auth/forget", [book](DevState&, const DevRequest& req) {
    const std::string email = field(req, "email");
    const std::string password = field(req, "password");
    DevAccount* account = find_account(*book, email);
    if (account == nullptr) return fail_reply(400, "该邮箱不存在系统中");
    if (password.empty()) return fail_reply(422, "密码不能为空");
    if (!take_code(*book, email, field(req, "email_code"))) return fail_reply(400, "邮箱验证码有误");
    account->password = password;
    return ok_reply(true);
  });
}

void register_summary(httplib::Server& server, DevState& state, const std::shared_ptr<AccountBook>& book) {
  api_route(server, state, "GET", "/user/getSubscribe", [book](DevState& st, const DevRequest& req) {
    // Sign-ins of this area, or of the other areas' control (POST /__dev/session).
    auto session = book->sessions.find(req.authorization);
    const std::string* email = session != book->sessions.end() ? &session->second : area_account(st, req);
    const DevAccount* account = email == nullptr ? nullptr : find_account(*book, *email);
    if (account == nullptr) return fail_reply(401, "未登录或登陆已过期");
    const auto host = req.headers.find("host");
    ordered_json data;
    data["plan_id"] = 1;
    data["token"] = account->sub_token;
    data["expired_at"] = 1893456000;  // 2030-01-01
    data["u"] = 1536;
    data["d"] = 10485760;
    data["transfer_enable"] = 107374182400ULL;
    data["email"] = account->email;
    data["reset_day"] = 12;
    data["plan"] = {{"id", 1}, {"name", "Dev 套餐"}};
    data["subscribe_url"] =
        "http://" + (host == req.headers.end() ? std::string("127.0.0.1") : host->second) +
        "/__sub/" + account->sub_token;
    return ok_reply(std::move(data));
  });
  server.Get(R"(/__sub/([0-9a-f]+))", [&state, book](const httplib::Request& req, httplib::Response& res) {
    std::optional<DevSubscription> sub;
    {
      std::scoped_lock lock(state.mu);
      for (const DevAccount& a : book->accounts) {
        if (a.sub_token == req.matches[1].str()) sub = subscription_of(a);
      }
    }
    if (!sub) {
      res.status = 403;
      res.set_content("token is error", "text/plain");
      return;
    }
    res.status = sub->status;
    res.set_content(req.get_param_value("b64") == "1" ? b64_encode(sub->body) : sub->body,
                    "text/plain; charset=utf-8");
  });
}

void answer_text(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

void register_subscription_controls(httplib::Server& server, DevState& state,
                                    const std::shared_ptr<AccountBook>& book) {
  server.Post(
      "/__dev/subscription", [&state, book](const httplib::Request& req, httplib::Response& res) {
        const nlohmann::json spec = nlohmann::json::parse(req.body, nullptr, false);
        if (!spec.is_object() || !spec.contains("body") || !spec["body"].is_string()) {
          return answer_text(res, 400, "needs a JSON object with a text \"body\"");
        }
        const auto email = spec.find("email");
        const auto status = spec.find("status");
        if ((email != spec.end() && !email->is_string()) ||
            (status != spec.end() &&
             (!status->is_number_integer() || *status < 100 || *status > 599))) {
          return answer_text(res, 400, "\"email\" must be a text and \"status\" an HTTP status");
        }
        std::scoped_lock lock(state.mu);
        DevAccount* account = find_account(
            *book, email != spec.end() ? email->get<std::string>() : std::string(kDemoEmail));
        if (account == nullptr) return answer_text(res, 404, "no such account");
        account->subscription = DevSubscription{spec["body"].get<std::string>(),
                                                status != spec.end() ? status->get<int>() : 200};
        res.status = 204;
      });
  server.Get(
      "/__dev/subscription", [&state, book](const httplib::Request& req, httplib::Response& res) {
        const std::string email =
            req.has_param("email") ? req.get_param_value("email") : std::string(kDemoEmail);
        std::scoped_lock lock(state.mu);
        const DevAccount* account = find_account(*book, email);
        if (account == nullptr) return answer_text(res, 404, "no such account");
        const DevSubscription sub = subscription_of(*account);
        res.set_content(
            ordered_json{{"email", email}, {"body", sub.body}, {"status", sub.status}}.dump(),
            "application/json");
      });
  server.Delete(
      "/__dev/subscription", [&state, book](const httplib::Request& req, httplib::Response& res) {
        std::scoped_lock lock(state.mu);
        if (!req.has_param("email")) {
          for (DevAccount& a : book->accounts) a.subscription.reset();
        } else if (DevAccount* account = find_account(*book, req.get_param_value("email"))) {
          account->subscription.reset();
        } else {
          return answer_text(res, 404, "no such account");
        }
        res.status = 204;
      });
}

void register_controls(httplib::Server& server, DevState& state, const std::shared_ptr<AccountBook>& book) {
  server.Get("/__dev/email-codes", [&state, book](const httplib::Request& req, httplib::Response& res) {
    const std::string email = req.get_param_value("email");
    std::scoped_lock lock(state.mu);
    auto it = book->codes.find(email);
    if (it == book->codes.end()) {
      res.status = 404;
      res.set_content("no code sent to that address", "text/plain");
      return;
    }
    res.set_content(ordered_json{{"email", email}, {"code", it->second}}.dump(), "application/json");
  });
  server.Delete("/__dev/sessions", [&state, book](const httplib::Request&, httplib::Response& res) {
    std::scoped_lock lock(state.mu);
    for (const auto& [auth, email] : book->sessions) state.areas.sessions.erase(auth);
    book->sessions.clear();
    res.status = 204;
  });
  register_subscription_controls(server, state, book);
}

}  // namespace

void register_account_routes(httplib::Server& server, DevState& state) {
  auto book = std::make_shared<AccountBook>();
  book->accounts.push_back(DevAccount{std::string(kDemoEmail), std::string(kDemoPassword),
                                      to_hex(random_bytes(16)), "", std::nullopt});
  register_passport(server, state, book);
  register_summary(server, state, book);
  register_controls(server, state, book);
}

}  // namespace vorla::dev
