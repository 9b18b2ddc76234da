// Other clients' control ports: the answer parser, the bounded local requests and the probe and
// switch-off against fake controllers on ephemeral ports.
#include "desktop/occupy/control_ports.hpp"

#include <gtest/gtest.h>

#include "fake_controller.hpp"

namespace vorla::desktop {
namespace {

using testing::FakeController;
using testing::http_reply;
using testing::request_target;

// Exercises the answer parser, the single local request, the probe and the switch-off against
// fakes bound to ephemeral loopback ports. The clash and surge factories turn a request's method
// and path into canned replies, and the tests compare both what the client returned and what each
// fake recorded. The request text built here carries the port in its Host header, which is where
// the client takes its destination from. A fake records a request before it replies, so a client
// holding an answer can rely on the record being there.
std::string get(std::uint16_t port, const std::string& path = "/version") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nConnection: close\r\n\r\n";
}

// A Clash-style controller: "/version", "/configs" with its TUN state, "PATCH /configs".
FakeController::Handler clash(std::string configs_body, int version_status = 200,
                              int configs_status = 200) {
  // Captured by copy, because the fake calls this handler on its own thread after the factory has
  // returned and its parameters are gone.
  return [=](const std::string& request) {
    const std::string target = request_target(request);
    if (target == "GET /version") return http_reply(version_status, R"({"version":"v1"})");
    // The status here is separate from the one for /version, so a row can have an open version and
    // a locked configuration.
    if (target == "GET /configs") return http_reply(configs_status, configs_body);
    if (target == "PATCH /configs") return http_reply(204);
    return http_reply(404);
  };
}

// A Surge-style HTTP API: paths under "/v1/features/", or 401 everywhere without its key.
FakeController::Handler surge(int status) {
  return [=](const std::string& request) {
    // Matching on the prefix lets one branch serve both the read of a feature and the posts that
    // switch features off.
    if (request_target(request).starts_with("GET /v1/") ||
        request_target(request).starts_with("POST /v1/")) {
      return http_reply(status, status == 200 ? R"({"enabled":true})" : "");
    }
    // An open API still answers 404 to /version, while a locked one gives its 401 on every path.
    return http_reply(status == 200 ? 404 : status);
  };
}

// The status is the second word of the first line, with repeated spaces skipped and a leading plus
// accepted. The body is everything after the first blank line, so "a\r\n\r\nb" stays whole. The
// byte 0xff cannot occur in UTF-8 and comes back as the three bytes of U+FFFD.
TEST(ControlPorts, ParsesAnswers) {
  struct Row {
    const char* name;
    std::string bytes;
    // No value means the bytes are no usable answer, which differs from an answer whose body is
    // empty.
    std::optional<LocalReply> want;
  };
  const Row rows[] = {
      {"status and body", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}", LocalReply{200, "{\"x\":1}"}},
      {"no blank line: empty body", "HTTP/1.1 401 Unauthorized\r\nA: b\r\n", LocalReply{401, ""}},
      {"plus sign, extra spaces", "HTTP/1.1   +204  No Content\r\n\r\n", LocalReply{204, ""}},
      {"body split only once", "HTTP/1.0 200\r\n\r\na\r\n\r\nb", LocalReply{200, "a\r\n\r\nb"}},
      {"invalid UTF-8 replaced", "HTTP/1.1 200 OK\r\n\r\n\xff", LocalReply{200, "\xEF\xBF\xBD"}},
      {"status not a number", "HTTP/1.1 OK\r\n\r\n", std::nullopt},
      {"status too large", "HTTP/1.1 70000 X\r\n\r\n", std::nullopt},
      {"one word", "HTTP/1.1\r\n\r\n", std::nullopt},
      {"garbled", "\x01\x02\x03", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_http_response(row.bytes), row.want);
  }
}

// On and Off need a real boolean, either in tun.enable or, as the third row shows, in tun itself.
// The string "yes", a missing enable and an array at the top level all give Unknown, which must
// stay apart from Off: the assessment asks an Unknown controller to switch off but passes over one
// that is Off.
TEST(ControlPorts, TunStateFromTheBody) {
  struct Row {
    const char* body;
    TunState want;
  };
  const Row rows[] = {
      {R"({"tun":{"enable":true,"stack":"mixed"}})", TunState::On},
      {R"({"port":7890,"tun":{"enable":false}})", TunState::Off},
      {R"({"tun":true})", TunState::On},
      {R"({"tun":{"enable":"yes"}})", TunState::Unknown},
      {R"({"tun":{}})", TunState::Unknown},
      {R"({"enabled":true})", TunState::Unknown},
      {R"([{"tun":true}])", TunState::Unknown},
      {"<html>not json</html>", TunState::Unknown},
      {"", TunState::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(tun_state_of(row.body), row.want);
  }
}

TEST(ControlPorts, RequestsAreBoundedWhateverThePeerDoes) {
  FakeController plain(0, clash(R"({"tun":{"enable":true}})"));
  // This fake takes the request and sends nothing, so only the client's own time limit can end the
  // call.
  FakeController silent(0, clash(""), FakeController::Mode::Silent);
  // The head goes out at once and the body one byte at a time with up to 50 ms between bytes, so
  // all 4096 bytes would take over 200 seconds.
  FakeController drip(
      0, [](const std::string&) { return http_reply(200, std::string(4096, 'x')); },
      FakeController::Mode::Drip);
  // The body is 1 MiB, sixteen times the 64 KiB at which reading stops.
  FakeController huge(
      0, [](const std::string&) { return http_reply(200, std::string(1 << 20, 'y')); });
  // The second word is "junk" and not a number, so bytes arrive but no status can be read from
  // them.
  FakeController garbled(0, [](const std::string&) { return std::string("\x16\x03\x01 junk"); });
  // A fake that could not bind reports port 0, so stopping here keeps a set-up failure from
  // looking like a client failure.
  ASSERT_TRUE(plain.listening() && silent.listening() && drip.listening() && huge.listening() &&
              garbled.listening());

  auto answered = local_http_request(get(plain.port()));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, (LocalReply{200, R"({"version":"v1"})"}));
  // The request must reach the peer byte for byte, with nothing added by the client.
  EXPECT_EQ(plain.requests(), std::vector<std::string>{get(plain.port())});

  EXPECT_FALSE(local_http_request(get(silent.port())).has_value());
  EXPECT_FALSE(local_http_request(get(garbled.port())).has_value());

  // A peer dripping its answer is cut off and what came is read; the fake still had most to send.
  auto dripped = local_http_request(get(drip.port()));
  ASSERT_TRUE(dripped.has_value());
  EXPECT_EQ(dripped->status, 200);
  // The head announced 4096 bytes, so a shorter body shows that a partial answer is accepted and
  // not thrown away.
  EXPECT_LT(dripped->body.size(), 4096u);

  // Reading stops past 64 KiB; the head and the start of the body are kept.
  auto big = local_http_request(get(huge.port()));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 200);
  EXPECT_GT(big->body.size(), 60000u);
  // The 2048 bytes above 64 KiB leave room for a last read that crosses the limit.
  EXPECT_LE(big->body.size(), 65536u + 2048u);

  // No port in the request, or nothing listening: nothing.
  EXPECT_FALSE(local_http_request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").has_value());
  // 99999 is above 65535, the highest port number.
  EXPECT_FALSE(local_http_request("GET / HTTP/1.1\r\nHost: 127.0.0.1:99999\r\n\r\n").has_value());
  EXPECT_FALSE(local_http_request("GET / HTTP/1.1\r\n\r\n").has_value());
  // Binding and then destroying a fake yields a real port number with no listener behind it.
  const std::uint16_t closed = [] {
    FakeController gone(0, clash(""));
    return gone.port();
  }();
  EXPECT_FALSE(local_http_request(get(closed)).has_value());
}

TEST(ControlPorts, ProbeRecognisesAndClassifies) {
  struct Row {
    const char* name;
    ControllerKind kind;
    FakeController::Handler handler;
    FakeController::Mode mode;
    std::optional<ForeignController> want;  // name and port filled in below
    // The expected requests in order, so an extra, missing or swapped one fails the row.
    std::vector<std::string> asked;
  };
  // A 401 marks a controller that is there but wants credentials, while a 404 or silence means
  // none is recognised. For Clash a 401 on /version already ends the probe; Surge is still asked
  // for its feature, since /version does not settle it. An open Surge stays at TunState::Unknown
  // although its answer says enabled is true.
  const Row rows[] = {
      {"clash, TUN on",
       ControllerKind::Clash,
       clash(R"({"tun":{"enable":true}})"),
       FakeController::Mode::Answer,
       ForeignController{"", 0, true, TunState::On},
       {"GET /version", "GET /configs"}},
      {"clash, TUN off",
       ControllerKind::Clash,
       clash(R"({"tun":{"enable":false}})"),
       FakeController::Mode::Answer,
       ForeignController{"", 0, true, TunState::Off},
       {"GET /version", "GET /configs"}},
      {"clash, configs not JSON",
       ControllerKind::Clash,
       clash("nope"),
       FakeController::Mode::Answer,
       ForeignController{"", 0, true, TunState::Unknown},
       {"GET /version", "GET /configs"}},
      {"clash, configs need a secret",
       ControllerKind::Clash,
       clash("", 200, 401),
       FakeController::Mode::Answer,
       ForeignController{"", 0, false, TunState::Unknown},
       {"GET /version", "GET /configs"}},
      {"clash, everything needs a secret",
       ControllerKind::Clash,
       clash("", 401, 401),
       FakeController::Mode::Answer,
       ForeignController{"", 0, false, TunState::Unknown},
       {"GET /version"}},
      {"something else answering 404",
       ControllerKind::Clash,
       clash("", 404, 404),
       FakeController::Mode::Answer,
       std::nullopt,
       {"GET /version"}},
      {"a port that never answers",
       ControllerKind::Clash,
       clash(""),
       FakeController::Mode::Silent,
       std::nullopt,
       {"GET /version"}},
      {"surge asking for its key",
       ControllerKind::Surge,
       surge(401),
       FakeController::Mode::Answer,
       ForeignController{"", 0, false, TunState::Unknown, ControllerKind::Surge},
       {"GET /version", "GET /v1/features/enhanced_mode"}},
      {"surge open",
       ControllerKind::Surge,
       surge(200),
       FakeController::Mode::Answer,
       ForeignController{"", 0, true, TunState::Unknown, ControllerKind::Surge},
       {"GET /version", "GET /v1/features/enhanced_mode"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeController fake(0, row.handler, row.mode);
    ASSERT_TRUE(fake.listening());
    // The name and the kind come from this list, not from what the port answers.
    const ControlPort ports[] = {{fake.port(), "Fake", row.kind}};
    const auto found = probe_control_ports(ports);
    std::vector<ForeignController> want;
    // The port exists only once the fake is bound, so the placeholders in the row are replaced
    // here.
    if (row.want) {
      want.push_back(*row.want);
      want.back().name = "Fake";
      want.back().port = fake.port();
    }
    EXPECT_EQ(found, want);
    std::vector<std::string> asked;
    for (const auto& r : fake.requests()) asked.push_back(request_target(r));
    EXPECT_EQ(asked, row.asked);
  }
  // Nothing listening: both requests unanswered, not recognised.
  const std::uint16_t closed = [] {
    // This handler would be recognised if it were still listening, so the empty result comes from
    // the closed port alone.
    FakeController gone(0, surge(200));
    return gone.port();
  }();
  const ControlPort nobody[] = {{closed, "Surge", ControllerKind::Surge}};
  EXPECT_TRUE(probe_control_ports(nobody).empty());
}

// The targets are handed over directly without a probe, so each record holds nothing but
// switch-off requests.
TEST(ControlPorts, SwitchOffSendsTheirOwnRequests) {
  FakeController clash_fake(0, clash(R"({"tun":{"enable":true}})"));
  FakeController surge_open(0, surge(200));
  FakeController surge_locked(0, surge(401));
  // The locked Surge carries true like the others although it will answer 401; that way it is
  // asked and the refusal can be observed.
  const std::vector<ForeignController> targets = {
      {"Clash Verge", clash_fake.port(), true, TunState::On, ControllerKind::Clash},
      {"Surge", surge_open.port(), true, TunState::Unknown, ControllerKind::Surge},
      {"Surge", surge_locked.port(), true, TunState::Unknown, ControllerKind::Surge}};
  switch_off_foreign_tun(targets);

  // Builds the whole expected request. Content-Length counts the body's bytes: {"enabled":false}
  // gives 17 and {"tun":{"enable":false}} gives 24. The fake waits for that many bytes after the
  // head before it records.
  auto json_request = [](const std::string& line, std::uint16_t port, const std::string& body) {
    return line + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  EXPECT_EQ(clash_fake.requests(),
            std::vector<std::string>{
                json_request("PATCH /configs", clash_fake.port(), R"({"tun":{"enable":false}})")});
  // The order matters: the system proxy is asked about only after enhanced mode was switched off.
  EXPECT_EQ(surge_open.requests(),
            (std::vector<std::string>{json_request("POST /v1/features/enhanced_mode",
                                                   surge_open.port(), R"({"enabled":false})"),
                                      json_request("POST /v1/features/system_proxy",
                                                   surge_open.port(), R"({"enabled":false})")}));
  // Its enhanced mode was not switched off, so it is not asked about its system proxy.
  ASSERT_EQ(surge_locked.requests().size(), 1u);
  EXPECT_EQ(request_target(surge_locked.requests()[0]), "POST /v1/features/enhanced_mode");
}

}  // namespace
}  // namespace vorla::desktop
