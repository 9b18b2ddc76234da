// The dev service on its own: its crypto against reference values, its command line, and its
// controls over real sockets.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "dev_crypto.hpp"
#include "dev_service_process.hpp"

namespace vorla::dev {
namespace {

using vorla::testing::DevServiceProcess;

// Two lower-case digits per byte, leading zero kept, so a 16-byte key gives 32 characters; the
// third place in b is for the terminating NUL.
std::string hex(const Key& key) {
  std::string out;
  char b[3];
  for (auto v : key) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// Both helpers start from the same password text, so a change to either derivation shows here
// before it shows as a failed exchange with a server.
TEST(DevCrypto, ReferenceValues) {
  // Computed apart from this code (Python hashlib).
  EXPECT_EQ(hex(derive_key("3e9d0b27")), "8681b3b81da812eff0e88c8e63ace919");
  EXPECT_EQ(hashed_path("/user/info", "3e9d0b27"), "/8f5f5148cf242edba4078c673d2f3a43b393ee77");
}

TEST(DevCrypto, SealOpenAndBase64) {
  const Key key = derive_key("pw");
  const std::string nonce = random_bytes(12);
  std::string sealed = seal(key, nonce, "{\"a\":1}");
  // The plain text is 7 bytes and sealing adds 16, which leaves no room for the 12-byte nonce: it
  // must travel separately, as x-salt does below.
  EXPECT_EQ(sealed.size(), 7u + 16u);
  EXPECT_EQ(open(key, nonce, sealed), "{\"a\":1}");
  // One flipped bit must make open() answer nothing rather than altered text.
  sealed[0] ^= 1;
  EXPECT_FALSE(open(key, nonce, sealed).has_value());
  EXPECT_FALSE(open(key, nonce, "short").has_value());
  // Lengths 0 to 4 cover the empty text and each padding case: "a" needs two "=", "ab" one, "abc"
  // none, and "abcd" starts a second group.
  for (std::string s : {"", "a", "ab", "abc", "abcd"}) {
    EXPECT_EQ(b64_decode(b64_encode(s)), s);
  }
  // Decoding is strict: missing padding, "=" in the middle and a space are each refused.
  EXPECT_FALSE(b64_decode("YQ").has_value());
  EXPECT_FALSE(b64_decode("Y=Q=").has_value());
  EXPECT_FALSE(b64_decode("Y Q=").has_value());
}

// Runs the program through the shell and appends both its output streams to *out. Returns the exit
// status, or -1 when the pipe cannot be opened or the shell does not exit normally. It reads until
// the output closes, so it suits only command lines that end by themselves.
int run_devservice(const std::string& args, std::string* out) {
  // The program's path is quoted for the shell: the build may lie under a folder with a space.
  std::string quoted = "'";
  // A single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : vorla::testing::devservice_path()) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  FILE* p = ::popen((quoted + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) *out += buf;
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevServiceCommandLine, HelpAndLoopbackOnly) {
  std::string help;
  EXPECT_EQ(run_devservice("--help", &help), 0);
  EXPECT_NE(help.find("--listen"), std::string::npos);
  EXPECT_NE(help.find("--sec-password"), std::string::npos);
  std::string refused;
  EXPECT_EQ(run_devservice("--listen 0.0.0.0:0", &refused), 2);
  EXPECT_NE(refused.find("loopback only"), std::string::npos);
  // Having no arguments is an error as well, with the same status 2 as a refused address.
  std::string missing;
  EXPECT_EQ(run_devservice("", &missing), 2);
}

class DevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DevServiceProcess::start({"--sec-password", "pw"});
    ASSERT_TRUE(started.ok()) << started.error();
    dev_.emplace(std::move(started).value());
  }
  httplib::Client client() const { return httplib::Client("127.0.0.1", dev_->port()); }
  // Optional because a DevServiceProcess comes only from start(); each test gets a fresh server,
  // which stops with the fixture.
  std::optional<DevServiceProcess> dev_;
};

TEST_F(DevServer, FaultsAreCountedAndLogged) {
  auto c = client();
  EXPECT_FALSE(dev_->arm_fault(nlohmann::json{{"path", "/__dev/echo"}}));  // no mode
  // With count 2 the first two requests get 401 and the third reaches the real echo. The fault's
  // path leaves out the "/api/v1" prefix of the requests it matches.
  ASSERT_TRUE(dev_->arm_fault(
      {{"path", "/__dev/echo"}, {"mode", "reply"}, {"status", 401}, {"body", "{}"}, {"count", 2}}));
  EXPECT_EQ(c.Get("/api/v1/__dev/echo")->status, 401);
  EXPECT_EQ(c.Get("/api/v1/__dev/echo")->status, 401);
  EXPECT_EQ(c.Get("/api/v1/__dev/echo")->status, 200);
  nlohmann::json log = dev_->requests();
  // Faulted requests are logged too, while the two arm_fault calls are not, hence 3 and not 5.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/__dev/echo");
  dev_->clear_requests();
  EXPECT_TRUE(dev_->requests().empty());
}

TEST_F(DevServer, EncryptedFormBothWays) {
  const Key key = derive_key("pw");
  const std::string nonce = random_bytes(12);
  auto c = client();
  // The server needs the nonce to open the body; the second header asks for a sealed answer.
  httplib::Headers headers = {{"x-salt", b64_encode(nonce)}, {"x-encrypt-response", "1"}};
  auto res = c.Post(hashed_path("/__dev/echo", "pw"), headers,
                    b64_encode(seal(key, nonce, "{\"z\":2}")), "text/plain; charset=utf-8");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  ASSERT_EQ(res->get_header_value("x-encrypt-response"), "1");
  // The answer is opened with the nonce from its own x-salt, not with the one sent.
  auto answer_nonce = b64_decode(res->get_header_value("x-salt"));
  ASSERT_TRUE(answer_nonce.has_value());
  auto plain = open(key, *answer_nonce, *b64_decode(res->body));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(nlohmann::json::parse(*plain)["data"]["body"], "{\"z\":2}");
  // The log keeps the opened text, not the sealed form that was sent.
  EXPECT_EQ(dev_->requests().back()["body"], "{\"z\":2}");

  // A body sealed under another key cannot be opened.
  auto bad = c.Post(hashed_path("/__dev/echo", "pw"), headers,
                    b64_encode(seal(derive_key("other"), nonce, "{}")), "text/plain");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // The refusal is readable without opening, although the headers asked for a sealed answer.
  EXPECT_NE(bad->body.find("无法还原"), std::string::npos);
}

}  // namespace
}  // namespace vorla::dev
