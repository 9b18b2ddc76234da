// The request pipeline against a real devservice process over loopback sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/answer_checks.hpp"
#include "client/http.hpp"
#include "client/security.hpp"
#include "dev_service_process.hpp"

namespace vorla {
namespace {

// Each request with the encryption setting the environment gives its base, as the program reads it.
ClientResult<RawResponse> send_api(const ApiRequest& request) {
  return api_request(request, security_config_from_env(request.base));
}

using testing::DevServiceProcess;

constexpr const char* kPassword = "it-secret-pw";

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    remember(name);
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~EnvGuard() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    for (auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* kProxyVars[] = {
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",          "all_proxy",
    "ALL_PROXY",  "no_proxy",   "NO_PROXY",    "VORLANE_SEC_PASSWORD", "VORLANE_ENCRYPT_RESPONSE"};

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kProxyVars) env_.set(v, nullptr);
    auto started = DevServiceProcess::start({"--sec-password", kPassword});
    ASSERT_TRUE(started.ok()) << started.error();
    dev_.emplace(std::move(started).value());
  }

  ApiRequest request(std::string method, std::string path) const {
    ApiRequest r;
    r.base = dev_->api_base();
    r.auth = {"Bearer cred-0123456789", "tok-0123456789"};
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
  }

  nlohmann::json last_logged() const {
    nlohmann::json log = dev_->requests();
    return log.empty() ? nlohmann::json() : log.back();
  }

  HttpClient client(HttpLimits limits = {}) const {
    auto c = build_http_client(std::nullopt, limits);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }

  HttpRequest get(std::string path_and_query) const {
    HttpRequest r;
    r.url = dev_->origin() + path_and_query;
    return r;
  }

  EnvGuard env_;
  std::optional<DevServiceProcess> dev_;
};

nlohmann::json echoed(const RawResponse& r) {
  auto v = parse_api_response(r.status, r.body);
  EXPECT_TRUE(v.ok()) << r.body;
  return v.ok() ? (*v)["data"] : nlohmann::json();
}

TEST_F(Pipeline, PlainGetAndPostRoundTrip) {
  ApiRequest get_req = request("GET", "/__dev/echo");
  get_req.query = "page=2&size=10";
  auto got = send_api(get_req);
  ASSERT_TRUE(got.ok()) << client_error_message(got.error()).message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(echoed(*got)["params"], (nlohmann::json{{"page", "2"}, {"size", "10"}}));
  nlohmann::json logged = last_logged();
  EXPECT_EQ(logged["target"], "/api/v1/__dev/echo?page=2&size=10");
  EXPECT_FALSE(logged["encrypted"].get<bool>());
  EXPECT_EQ(logged["headers"]["authorization"], "Bearer cred-0123456789");
  EXPECT_EQ(logged["headers"]["user-agent"], "Vorlanix/0.1.0");
  EXPECT_EQ(logged["headers"]["accept"], "application/json");
  EXPECT_FALSE(logged["headers"].contains("content-type"));

  ApiRequest post_req = request("Post", "/__dev/echo");
  post_req.body = R"({"plan_id":3,"note":"中文"})";
  post_req.auth.auth_data = "  Bearer cred-0123456789 \n";  // trimmed before it is sent
  auto posted = send_api(post_req);
  ASSERT_TRUE(posted.ok());
  EXPECT_EQ(echoed(*posted)["body"], *post_req.body);
  logged = last_logged();
  EXPECT_EQ(logged["method"], "POST");
  EXPECT_EQ(logged["headers"]["content-type"], "application/json");
  EXPECT_EQ(logged["headers"]["authorization"], "Bearer cred-0123456789");

  ApiRequest empty_post = request("post", "/__dev/echo");
  ASSERT_TRUE(send_api(empty_post).ok());
  EXPECT_EQ(last_logged()["body"], "");
}

TEST_F(Pipeline, EncryptedRoundTripsInBothDirections) {
  env_.set("VORLANE_SEC_PASSWORD", kPassword);
  ApiRequest post_req = request("POST", "/__dev/echo");
  post_req.body = R"({"email":"a@b.test","n":1})";
  auto posted = send_api(post_req);
  ASSERT_TRUE(posted.ok()) << client_error_message(posted.error()).message;
  nlohmann::json data = echoed(*posted);  // the answer came encrypted and was decrypted
  EXPECT_TRUE(data["encrypted"].get<bool>());
  EXPECT_EQ(data["body"], *post_req.body);
  nlohmann::json logged = last_logged();
  SecurityConfig config = derive_security_config(kPassword, true);
  EXPECT_EQ(logged["target"], hashed_api_path(config, "/__dev/echo"));
  EXPECT_EQ(logged["headers"]["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(logged["headers"]["x-origin-content-type"], "application/json");
  EXPECT_EQ(logged["headers"]["x-encrypt-response"], "1");
  EXPECT_EQ(logged["headers"]["accept"], "*/*");
  EXPECT_EQ(logged["headers"]["x-salt"].get<std::string>().size(), 16u);

  ApiRequest no_body = request("POST", "/__dev/echo");
  ASSERT_TRUE(send_api(no_body).ok());
  EXPECT_EQ(last_logged()["body"], "{}");

  ApiRequest get_req = request("GET", "/__dev/echo");
  get_req.query = "page=3";
  auto got = send_api(get_req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(echoed(*got)["params"], (nlohmann::json{{"page", "3"}}));
  logged = last_logged();
  EXPECT_EQ(logged["target"], hashed_api_path(config, "/__dev/echo") + "?page=3");
  EXPECT_EQ(logged["headers"]["content-type"], "application/json");
  EXPECT_FALSE(logged["headers"].contains("x-origin-content-type"));
}

TEST_F(Pipeline, EncryptedRequestWithPlainAnswer) {
  env_.set("VORLANE_SEC_PASSWORD", kPassword);
  env_.set("VORLANE_ENCRYPT_RESPONSE", "FALSE");
  auto got = send_api(request("POST", "/__dev/echo"));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(echoed(*got)["encrypted"].get<bool>());
  EXPECT_FALSE(last_logged()["headers"].contains("x-encrypt-response"));
}

TEST_F(Pipeline, GetWithEncryptedPayloadInQ) {
  SecurityConfig config = derive_security_config(kPassword, true);
  auto enc =
      encrypt_get_request(config, dev_->api_base(), "/__dev/echo", std::string("{\"k\":\"+/=\"}"));
  ASSERT_TRUE(enc.ok());
  HttpRequest req;
  req.url = enc->url;
  req.headers = {{"x-salt", enc->salt}, {"x-encrypt-response", "1"}};
  auto answer = send_http(client(), req);
  ASSERT_TRUE(answer.ok());
  auto plain = read_decrypted_response(*answer, config);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(echoed(*plain)["body"], "{\"k\":\"+/=\"}");
  EXPECT_EQ(echoed(*plain)["params"], nlohmann::json::object());
}

TEST_F(Pipeline, QueryPayloadIsSealedOnlyInTheEncryptedForm) {
  ApiRequest get_req = request("GET", "/__dev/echo");
  get_req.query = "current=2";
  get_req.query_payload = R"({"current":2})";
  ASSERT_TRUE(send_api(get_req).ok());
  EXPECT_EQ(last_logged()["target"], "/api/v1/__dev/echo?current=2");  // plain: payload unused

  env_.set("VORLANE_SEC_PASSWORD", kPassword);
  auto got = send_api(get_req);
  ASSERT_TRUE(got.ok()) << client_error_message(got.error()).message;
  EXPECT_EQ(echoed(*got)["body"], R"({"current":2})");
  EXPECT_EQ(echoed(*got)["params"], nlohmann::json::object());  // nothing in clear
  const std::string target = last_logged()["target"];
  const SecurityConfig config = derive_security_config(kPassword, true);
  EXPECT_TRUE(target.starts_with(hashed_api_path(config, "/__dev/echo") + "?q=")) << target;
}

TEST_F(Pipeline, PassportPlainAndEncrypted) {
  const std::string body = R"({"email":"u@x.test","password":"hunter2-secret"})";
  auto plain =
      passport_request("/__dev/echo", dev_->api_base(), {"hunter2-secret"}, std::nullopt, body);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(echoed(*plain)["body"], body);
  nlohmann::json logged = last_logged();
  EXPECT_FALSE(logged["headers"].contains("authorization"));
  EXPECT_EQ(logged["headers"]["accept"], "application/json");

  auto enc = passport_request("/__dev/echo", dev_->api_base(), {"hunter2-secret"},
                              derive_security_config(kPassword, true), body);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(echoed(*enc)["body"], body);
  EXPECT_TRUE(last_logged()["encrypted"].get<bool>());
}

TEST_F(Pipeline, EncryptedAnswerVariants) {
  env_.set("VORLANE_SEC_PASSWORD", kPassword);
  struct Row {
    const char* name;
    const char* tamper;
    std::optional<std::string> error_prefix;  // none: decrypted fine
  } rows[] = {
      {"upper-case TRUE is decrypted", "upper_true", std::nullopt},
      {"white space around the body", "wrap_whitespace", std::nullopt},
      {"changed byte", "flip", "AES decrypt: "},
      {"no salt", "no_salt", "加密响应缺少 x-salt"},
      {"salt of 8 bytes", "bad_salt", "x-salt length 8 (want 12)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(
        dev_->arm_fault({{"path", "/__dev/echo"}, {"mode", "answer"}, {"tamper", row.tamper}}));
    auto got = send_api(request("POST", "/__dev/echo"));
    if (!row.error_prefix) {
      ASSERT_TRUE(got.ok()) << client_error_message(got.error()).message;
      EXPECT_TRUE(echoed(*got)["encrypted"].get<bool>());
    } else {
      ASSERT_FALSE(got.ok());
      ASSERT_EQ(got.error().kind(), ClientErrorKind::Transport);
      EXPECT_TRUE(got.error().transport_text().starts_with(*row.error_prefix))
          << got.error().transport_text();
    }
  }
  // "yes" is not a yes: the base64 text comes back as read.
  ASSERT_TRUE(
      dev_->arm_fault({{"path", "/__dev/echo"}, {"mode", "answer"}, {"tamper", "yes_header"}}));
  auto raw = send_api(request("POST", "/__dev/echo"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->body.find('{'), std::string::npos);
}

TEST_F(Pipeline, EncryptedAnswerWithoutConfiguration) {
  SecurityConfig config = derive_security_config(kPassword, true);
  auto req = encrypt_post_request(config, dev_->api_base(), "/__dev/echo", "{}");
  ASSERT_TRUE(req.ok());
  HttpRequest http;
  http.post = true;
  http.url = req->url;
  http.headers = {{"x-salt", req->salt}, {"x-encrypt-response", "1"}};
  http.body = req->body;
  auto answer = send_http(client(), http);
  ASSERT_TRUE(answer.ok());
  auto read = read_decrypted_response(*answer, std::nullopt);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().transport_text(), "收到加密响应但未配置 SEC_PASSWORD");
}

TEST_F(Pipeline, BodyCap) {
  struct Row {
    const char* name;
    std::size_t size;
    bool chunked;
    bool ok;
  } rows[] = {
      {"exactly the cap, announced", kBodyCap, false, true},
      {"exactly the cap, chunked", kBodyCap, true, true},
      {"one byte more, announced", kBodyCap + 1, false, false},
      {"one byte more, chunked", kBodyCap + 1, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = send_http(client(), get("/__dev/bytes?n=" + std::to_string(row.size) +
                                       (row.chunked ? "&chunked=1" : "")));
    if (row.ok) {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->body.size(), row.size);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().stage, HttpFailure::Stage::Read);
      ASSERT_EQ(got.error().error.kind(), ClientErrorKind::Api);
      EXPECT_EQ(got.error().error.api_info().message, "HTTP 200：响应超过 8 MiB");
    }
  }
  // Through the sender, and for an encrypted answer before any decryption.
  ASSERT_TRUE(dev_->arm_fault({{"path", "/__dev/echo"}, {"mode", "oversize"}, {"chunked", true}}));
  auto plain = send_api(request("GET", "/__dev/echo"));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(client_error_message(plain.error()).message, "原文：HTTP 200：响应超过 8 MiB");
  env_.set("VORLANE_SEC_PASSWORD", kPassword);
  ASSERT_TRUE(dev_->arm_fault({{"path", "/__dev/echo"}, {"mode", "oversize"}}));
  auto enc = send_api(request("POST", "/__dev/echo"));
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.error().api_info().message, "HTTP 200：响应超过 8 MiB");
}

// A server that announces a body over the cap and then sends nothing: the request must fail on
// the announcement, not wait for its time limit.
TEST_F(Pipeline, AnnouncedLengthOverTheCapFailsBeforeTheBody) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::thread server([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 9000000\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    char drain[64];
    while (::recv(c, drain, sizeof drain, 0) > 0) {
    }  // until the client gives up
    ::close(c);
  });
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/stalled";
  auto got = send_http(client(HttpLimits{std::chrono::milliseconds(10000)}), req);
  server.join();
  ::close(listener);
  ASSERT_FALSE(got.ok());
  ASSERT_EQ(got.error().error.kind(), ClientErrorKind::Api);
  EXPECT_EQ(got.error().error.api_info().message, "HTTP 200：响应超过 8 MiB");
}

TEST_F(Pipeline, RedirectLimit) {
  auto five = send_http(client(), get("/__dev/redirect?n=5"));
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->body, "done");
  auto six = send_http(client(), get("/__dev/redirect?n=6"));
  ASSERT_FALSE(six.ok());
  EXPECT_EQ(six.error().stage, HttpFailure::Stage::Send);
  EXPECT_EQ(six.error().error.kind(), ClientErrorKind::Transport);

  ASSERT_TRUE(dev_->arm_fault({{"path", "/__dev/echo"}, {"mode", "redirect"}, {"count", -1}}));
  auto loop = send_api(request("GET", "/__dev/echo"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().kind(), ClientErrorKind::Transport);
}

TEST_F(Pipeline, TotalTimeLimit) {
  const HttpClient quick = client(HttpLimits{std::chrono::milliseconds(300)});
  auto slow_head = send_http(quick, get("/__dev/slow?ms=3000"));
  ASSERT_FALSE(slow_head.ok());
  EXPECT_EQ(slow_head.error().stage, HttpFailure::Stage::Send);
  EXPECT_EQ(slow_head.error().error.kind(), ClientErrorKind::Transport);
  // The limit covers the body too: headers at once, the rest too late.
  auto slow_body = send_http(quick, get("/__dev/slow_body?ms=3000"));
  ASSERT_FALSE(slow_body.ok());
  EXPECT_EQ(slow_body.error().stage, HttpFailure::Stage::Read);
  EXPECT_EQ(slow_body.error().error.kind(), ClientErrorKind::Transport);
  // Within the limit all is well.
  auto fine =
      send_http(client(HttpLimits{std::chrono::milliseconds(5000)}), get("/__dev/slow?ms=50"));
  EXPECT_TRUE(fine.ok());
}

TEST_F(Pipeline, EarlyCloseIsATransportErrorWithoutSecrets) {
  auto closed = send_http(client(), get("/__dev/close"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().stage, HttpFailure::Stage::Read);

  ASSERT_TRUE(dev_->arm_fault({{"path", "/__dev/echo"}, {"mode", "close"}}));
  ApiRequest r = request("GET", "/__dev/echo");
  auto got = send_api(r);
  ASSERT_FALSE(got.ok());
  ASSERT_EQ(got.error().kind(), ClientErrorKind::Transport);
  const std::string text = got.error().transport_text();
  EXPECT_EQ(text.find("cred-0123456789"), std::string::npos);
  EXPECT_EQ(text.find("tok-0123456789"), std::string::npos);
  EXPECT_EQ(text.find("http://"), std::string::npos) << text;
}

TEST_F(Pipeline, RawFaultAnswersReachTheAnswerChecks) {
  struct Row {
    const char* name;
    int status;
    std::string body;
    std::string message;
    bool relogin;
  } rows[] = {
      {"401 with message", 401, R"({"message":"未登录或登陆已过期"})",
       "原文：HTTP 401：未登录或登陆已过期。请重新登录。", true},
      {"html page", 502, "<html>Bad Gateway</html>", "原文：HTTP 502：<html>Bad Gateway</html>",
       false},
      {"failing status", 200, R"({"status":"fail","message":"余额不足"})",
       "原文：HTTP 200：余额不足", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(dev_->arm_fault(
        {{"path", "/__dev/echo"}, {"mode", "reply"}, {"status", row.status}, {"body", row.body}}));
    auto got = send_api(request("GET", "/__dev/echo"));
    ASSERT_TRUE(got.ok());
    ClientStatus checked = check_action_response(got->status, got->body);
    ASSERT_FALSE(checked.ok());
    ClientErrorMessage m = client_error_message(checked.error());
    EXPECT_EQ(m.message, row.message);
    EXPECT_EQ(m.relogin, row.relogin);
  }
}

TEST_F(Pipeline, ConcurrentRequestsShareNothing) {
  env_.set("VORLANE_SEC_PASSWORD", kPassword);
  constexpr int kThreads = 8;
  std::vector<std::string> bodies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &bodies] {
      ApiRequest r = request(i % 2 == 0 ? "POST" : "GET", "/__dev/echo");
      r.body = "{\"n\":" + std::to_string(i) + "}";
      auto got = send_api(r);
      if (got.ok()) bodies[i] = got->body;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(bodies[i].empty());
    nlohmann::json data = nlohmann::json::parse(bodies[i])["data"];
    EXPECT_EQ(data["body"], i % 2 == 0 ? "{\"n\":" + std::to_string(i) + "}" : "");
  }
}

// Secrets chosen to collide with words of the failure texts, so each row shows the redaction at
// work on that road (send failure, read failure, cap, decryption).
TEST_F(Pipeline, RedactionTable) {
  const std::string closed_base = "http://127.0.0.1:1/api/v1";  // nothing listens on port 1
  struct Row {
    const char* name;
    std::function<ClientResult<RawResponse>()> call;
    std::optional<nlohmann::json> fault;
    std::string secret;
  };
  const Row rows[] = {
      {"api_request send failure, token",
       [&] {
         ApiRequest r = request("GET", "/__dev/echo");
         r.base = closed_base;
         r.auth.token = "connect";
         return send_api(r);
       },
       std::nullopt, "connect"},
      {"api_request body cap, bearer credential",
       [&] {
         ApiRequest r = request("GET", "/__dev/echo");
         r.auth = {"Bearer MiB", ""};
         return send_api(r);
       },
       nlohmann::json{{"path", "/__dev/echo"}, {"mode", "oversize"}}, "MiB"},
      {"api_request read failure, whole auth_data",
       [&] {
         ApiRequest r = request("GET", "/__dev/echo");
         r.auth = {"Bearer partial", ""};
         return send_api(r);
       },
       nlohmann::json{{"path", "/__dev/echo"}, {"mode", "close"}}, "partial"},
      {"passport send failure",
       [&] {
         return passport_request("/__dev/echo", closed_base, {"", "127.0.0.1"}, std::nullopt, "{}");
       },
       std::nullopt, "127.0.0.1"},
      {"passport decryption failure",
       [&] {
         return passport_request("/__dev/echo", dev_->api_base(), {"AES"},
                                 derive_security_config(kPassword, true), "{}");
       },
       nlohmann::json{{"path", "/__dev/echo"}, {"mode", "answer"}, {"tamper", "flip"}}, "AES"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.fault) {
      ASSERT_TRUE(dev_->arm_fault(*row.fault));
    }
    ClientResult<RawResponse> got = row.call();
    ASSERT_FALSE(got.ok());
    const std::string message = client_error_message(got.error()).message;
    EXPECT_NE(message.find("[redacted]"), std::string::npos) << message;
    EXPECT_EQ(message.find(row.secret), std::string::npos) << message;
    EXPECT_EQ(message.find("http://"), std::string::npos) << message;
  }
}

// A forward proxy on loopback that answers every request itself and records its request lines,
// so a proxied request never leaves the machine.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> lines() {
    std::scoped_lock l(mu_);
    return lines_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::scoped_lock l(mu_);
        lines_.push_back(req.substr(0, req.find("\r\n")));
      }
      const std::string reply =
          req.starts_with("CONNECT")
              ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
              : "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(Pipeline, ProxySelection) {
  RecordingProxy proxy;
  RecordingProxy other;
  // A name under ".test" that is only ever handed to the recording proxy, never resolved.
  const std::string outside = "http://vorla-target.test/x";
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::optional<std::string> explicit_proxy;
    std::string url;
    std::string expect;  // "proxy", "other" or "direct"
  } rows[] = {
      {"explicit proxy takes loopback too",
       {},
       proxy.url(),
       dev_->origin() + "/__dev/health",
       "proxy"},
      {"explicit proxy wins over the environment",
       {{"http_proxy", other.url()}},
       proxy.url(),
       outside,
       "proxy"},
      {"no proxy anywhere goes direct",
       {},
       std::nullopt,
       dev_->origin() + "/__dev/health",
       "direct"},
      {"blank explicit proxy reads the environment",
       {{"http_proxy", proxy.url()}},
       std::string(" \t"),
       outside,
       "proxy"},
      {"environment proxy bypasses loopback",
       {{"http_proxy", proxy.url()}},
       std::nullopt,
       dev_->origin() + "/__dev/health",
       "direct"},
      {"lower case wins",
       {{"http_proxy", proxy.url()}, {"HTTP_PROXY", other.url()}},
       std::nullopt,
       outside,
       "proxy"},
      {"blank lower case falls back to upper",
       {{"http_proxy", "  "}, {"HTTP_PROXY", other.url()}},
       std::nullopt,
       outside,
       "other"},
      {"all_proxy when no scheme rule",
       {{"ALL_PROXY", "http://" + other.url()}},
       std::nullopt,
       outside,
       "other"},
      {"scheme rule wins over all_proxy",
       {{"http_proxy", proxy.url()}, {"all_proxy", other.url()}},
       std::nullopt,
       outside,
       "proxy"},
      {"unparsable value is skipped",
       {{"http_proxy", "http://[bad"}, {"all_proxy", other.url()}},
       std::nullopt,
       outside,
       "other"},
      {"no_proxy is not read",
       {{"http_proxy", proxy.url()}, {"no_proxy", "vorla-target.test"}},
       std::nullopt,
       outside,
       "proxy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EnvGuard env;
    for (const char* v : kProxyVars) env.set(v, nullptr);
    for (const auto& [name, value] : row.env) env.set(name, value.c_str());
    const std::size_t before_proxy = proxy.lines().size();
    const std::size_t before_other = other.lines().size();
    auto c = build_http_client(row.explicit_proxy);
    ASSERT_TRUE(c.ok());
    HttpRequest req;
    req.url = row.url;
    auto got = send_http(*c, req);
    ASSERT_TRUE(got.ok()) << client_error_message(got.error().error).message;
    const bool via_proxy = proxy.lines().size() > before_proxy;
    const bool via_other = other.lines().size() > before_other;
    EXPECT_EQ(via_proxy, row.expect == "proxy");
    EXPECT_EQ(via_other, row.expect == "other");
    EXPECT_EQ(got->body, row.expect == "direct" ? "ok" : "proxied");
    if (via_proxy) {
      EXPECT_EQ(proxy.lines().back(), "GET " + row.url + " HTTP/1.1");
    }
  }
  // https requests use https_proxy before all_proxy (seen as a CONNECT at the proxy).
  EnvGuard env;
  env.set("https_proxy", proxy.url().c_str());
  env.set("all_proxy", other.url().c_str());
  auto c = build_http_client(std::nullopt);
  ASSERT_TRUE(c.ok());
  HttpRequest req;
  req.url = "https://vorla-target.test/x";
  EXPECT_FALSE(send_http(*c, req).ok());
  ASSERT_FALSE(proxy.lines().empty());
  EXPECT_EQ(proxy.lines().back(), "CONNECT vorla-target.test:443 HTTP/1.1");
}

}  // namespace
}  // namespace vorla
