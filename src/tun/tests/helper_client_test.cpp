// The helper client against a scripted helper: the request frames, the caps and limits of one
// exchange, and how "Hello" and "StopTun" answers are judged.
#include "desktop/tun/helper_client.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fake_helper.hpp"
#include "test_doors.hpp"
#include "testsupport/temp_dir.hpp"

namespace vorla::desktop {
namespace {

using namespace std::chrono_literals;
using testing::answer_with;
using testing::FakeAnswer;
using testing::FakeHelper;
using testing::frame;
using testing::length_prefix;

// Gives each test a temporary directory of its own, with the socket path inside it. The fixture
// creates no file at that path, so a row that starts no helper finds nothing to connect to.
class HelperClient : public ::testing::Test {
 protected:
  std::filesystem::path socket() const { return dir_ / "helper.sock"; }

 private:
  testsupport::TempDir dir_{"vorla-tun-client"};
};

// The expected bodies are literals rather than a second dump(), so a change in key order or
// spacing fails here.
TEST_F(HelperClient, SendsOneCompactFrameWithSortedKeys) {
  struct Row {
    const char* name;
    nlohmann::json request;
    std::string body;
  };
  const Row rows[] = {
      {"Hello", hello_request(), R"({"cmd":"Hello","v":1})"},
      {"StopTun carries no pid", stop_tun_request(), R"({"cmd":"StopTun","v":1})"},
      {"Uninstall", uninstall_request(), R"({"cmd":"Uninstall","v":1})"},
      {"StartTun", start_tun_request("/Data/a b/kernel/config.yaml"),
       R"({"cmd":"StartTun","config_path":"/Data/a b/kernel/config.yaml","v":1})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An answer of "{}" is enough: helper_request accepts any valid JSON and leaves "ok" to its
    // callers.
    FakeHelper helper(socket(), {answer_with("{}")});
    ASSERT_TRUE(helper.listening());
    EXPECT_TRUE(helper_request(socket(), row.request, 2).ok());
    // The list must hold exactly one frame, so an extra exchange fails as surely as a wrong byte.
    EXPECT_EQ(helper.stop(), std::vector<std::string>{frame(row.body)});
    // The rows share one path, and binding a Unix socket fails where a file already exists.
    std::filesystem::remove(socket());
  }
}

TEST_F(HelperClient, OneExchangeWithinItsCapsAndLimits) {
  // Unreachable is a failure without a message; NotReady is one that carries kHelperNotReadyText.
  enum class Outcome { Value, Unreachable, NotReady };
  struct Row {
    const char* name;
    std::optional<FakeAnswer> answer;  // none: no helper at all
    Outcome outcome;
    nlohmann::json value = nullptr;
  };
  // Two quotes and 262142 letters make 262144 bytes, exactly the cap, which passes because only a
  // greater length is refused.
  const std::string biggest = "\"" + std::string(kMaxHelperFrame - 2, 'a') + "\"";
  const std::string body = R"({"ok":true,"pid":7})";
  // The receive limit covers a single wait, not the whole answer. The pieces of 6, 5 and 8 bytes
  // make the announced 19 and take 1400 ms in all, yet no gap exceeds 1 s; one wait of 1500 ms
  // does. A length of 262145 is refused from the prefix alone. An empty body is read successfully
  // as zero bytes and fails only in the parser, hence NotReady, while 2 bytes of an announced 100
  // end in a failed read, hence Unreachable.
  const Row rows[] = {
      {"an object", answer_with(body), Outcome::Value, nlohmann::json::parse(body)},
      {"any JSON value", answer_with("[1,2]"), Outcome::Value, nlohmann::json::array({1, 2})},
      {"a body of exactly 262144 bytes", answer_with(biggest), Outcome::Value,
       std::string(kMaxHelperFrame - 2, 'a')},
      {"a length over the cap", FakeAnswer{{{0ms, length_prefix(262145) + std::string(64, 'x')}}},
       Outcome::Unreachable},
      {"pieces, each within the limit",
       FakeAnswer{
           {{0ms, length_prefix(19) + R"({"ok":)"}, {700ms, "true,"}, {700ms, R"("pid":7})"}}},
       Outcome::Value, nlohmann::json::parse(body)},
      {"not JSON", answer_with("{ok: true}"), Outcome::NotReady},
      {"an empty body", answer_with(""), Outcome::NotReady},
      {"a byte-order mark", answer_with("\xEF\xBB\xBF{}"), Outcome::NotReady},
      {"nesting beyond the limit", answer_with(std::string(100, '[') + std::string(100, ']')),
       Outcome::NotReady},
      {"a body cut short", FakeAnswer{{{0ms, length_prefix(100) + "{}"}}}, Outcome::Unreachable},
      {"closed without an answer", FakeAnswer{}, Outcome::Unreachable},
      {"an answer after the limit", FakeAnswer{{{1500ms, frame(body)}}}, Outcome::Unreachable},
      {"never an answer", FakeAnswer{{}, true}, Outcome::Unreachable},
      {"no helper", std::nullopt, Outcome::Unreachable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<FakeHelper> helper;
    if (row.answer) helper.emplace(socket(), std::vector<FakeAnswer>{*row.answer});
    // The 1 s limit must stay between the 700 ms gaps and the 1500 ms delay of the rows above.
    auto got = helper_request(socket(), hello_request(), 1);
    switch (row.outcome) {
      case Outcome::Value:
        // ASSERT guards value() and error() below; a failure leaves the whole test, so later rows
        // do not run.
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got.value(), row.value);
        break;
      case Outcome::Unreachable:
        ASSERT_FALSE(got.ok());
        EXPECT_TRUE(got.error().is_unreachable());
        break;
      case Outcome::NotReady:
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().message, std::optional<std::string>(kHelperNotReadyText));
        break;
    }
    helper.reset();
    std::filesystem::remove(socket());
  }
}

// A listening helper is started so that an empty record shows the request was held back, not that
// nobody was there to receive it.
TEST_F(HelperClient, RequestsThatCannotBeWrittenAreNotSent) {
  FakeHelper helper(socket(), {answer_with("{}")});
  // The byte 0xFF never occurs in UTF-8. The JSON value stores it unchecked; dump() throws, and
  // the client turns that into Unreachable before it opens a socket.
  const nlohmann::json not_utf8 = start_tun_request(std::string("/a/\xff/config.yaml"));
  auto got = helper_request(socket(), not_utf8, 1);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is_unreachable());
  EXPECT_TRUE(helper.stop().empty());
  // A socket path the system cannot hold is no helper either.
  auto far = helper_request("/" + std::string(200, 'x') + "/helper.sock", hello_request(), 1);
  // The path has 213 bytes, while sun_path holds 108 on Linux and 104 on macOS, so the length
  // check refuses it before connecting.
  ASSERT_FALSE(far.ok());
  EXPECT_TRUE(far.error().is_unreachable());
}

TEST_F(HelperClient, HelloJudgesTheAnswer) {
  struct Row {
    const char* name;
    std::optional<std::string> answer;  // none: no helper
    HelperCheckKind kind;
    std::string message = "";
  };
  // The rows follow the order of the checks: object, version, "upgrade_required", then "ok". The
  // stale caller has "ok" true and still needs an upgrade, because that flag is tested first. The
  // value "yes" is ignored as it is no boolean. A refusal counts as one only when the version
  // matches, and the user gets the fixed text, not the helper's "WrongUid".
  const Row rows[] = {
      {"ready", R"({"ok":true,"helper_version":"0.1.2"})", HelperCheckKind::Ready},
      {"the helper's whole answer",
       R"({"code":"","device":"utun198","error":"","exit_after":false,"helper_version":"0.1.2",)"
       R"("ok":true,"pid":0,"running":false,"upgrade_required":false,"v":1})",
       HelperCheckKind::Ready},
      {"another version", R"({"ok":true,"helper_version":"0.1.3"})", HelperCheckKind::NeedsUpgrade},
      {"no version", R"({"ok":true})", HelperCheckKind::NeedsUpgrade},
      {"a version that is no text", R"({"ok":true,"helper_version":12})",
       HelperCheckKind::NeedsUpgrade},
      {"stale caller",
       R"({"ok":true,"code":"upgrade","upgrade_required":true,"helper_version":"0.1.2"})",
       HelperCheckKind::NeedsUpgrade},
      {"upgrade_required that is no boolean",
       R"({"ok":true,"upgrade_required":"yes","helper_version":"0.1.2"})", HelperCheckKind::Ready},
      {"refused caller",
       R"({"ok":false,"code":"auth","error":"WrongUid","helper_version":"0.1.2"})",
       HelperCheckKind::Message, std::string(kHelperRefusedText)},
      {"ok that is no boolean", R"({"ok":"true","helper_version":"0.1.2"})",
       HelperCheckKind::Message, std::string(kHelperRefusedText)},
      {"not an object", "[]", HelperCheckKind::NeedsUpgrade},
      {"not JSON", "ready", HelperCheckKind::Message, std::string(kHelperNotReadyText)},
      {"no helper", std::nullopt, HelperCheckKind::NotInstalled},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<FakeHelper> helper;
    if (row.answer) helper.emplace(socket(), std::vector<FakeAnswer>{answer_with(*row.answer)});
    const HelperCheck check = helper_hello(socket());
    // Compared as names so that a mismatch prints readable words; the std::string on one side
    // makes it compare text, not pointers.
    EXPECT_EQ(to_text(check.kind), std::string(to_text(row.kind)));
    EXPECT_EQ(check.message, row.message);
    if (helper) {
      EXPECT_EQ(helper->stop(), std::vector<std::string>{frame(hello_request().dump())});
    }
    helper.reset();
    std::filesystem::remove(socket());
  }
}

// Covers both exchanges of a stop: the outcome, and which requests reached the helper.
TEST_F(HelperClient, StopTunOnlyAfterAReadyHello) {
  const std::string ready = R"({"ok":true,"helper_version":"0.1.2"})";
  struct Row {
    const char* name;
    std::optional<std::string> hello;  // none: no helper
    std::optional<FakeAnswer> stop;    // none: "StopTun" must not be sent
    HelperStop outcome;
  };
  // The same fault gives different outcomes by stage. Text that is not JSON makes "Hello" a
  // Message, hence Refused, but after a ready "Hello" it is a failed exchange, hence Unavailable.
  // The code "upgrade" gives Unavailable, and other refusals, or an answer that is no object, give
  // Refused.
  const Row rows[] = {
      {"no helper", std::nullopt, std::nullopt, HelperStop::Unavailable},
      {"stale helper", R"({"ok":true,"upgrade_required":true,"helper_version":"0.1.2"})",
       std::nullopt, HelperStop::Unavailable},
      {"refused caller", R"({"ok":false,"code":"auth","helper_version":"0.1.2"})", std::nullopt,
       HelperStop::Refused},
      {"hello answer not JSON", "{", std::nullopt, HelperStop::Refused},
      {"stopped", ready, answer_with(R"({"ok":true,"running":false})"), HelperStop::Stopped},
      {"stopping failed", ready, answer_with(R"({"ok":false,"code":"stop","error":"EPERM"})"),
       HelperStop::Refused},
      {"went stale meanwhile", ready, answer_with(R"({"ok":false,"code":"upgrade"})"),
       HelperStop::Unavailable},
      {"stop answer not JSON", ready, answer_with("stopped"), HelperStop::Unavailable},
      {"stop answer not an object", ready, answer_with("true"), HelperStop::Refused},
      {"no stop answer", ready, FakeAnswer{}, HelperStop::Unavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<FakeHelper> helper;
    if (row.hello) {
      // The order matters: "Hello" and "StopTun" go over separate connections, and the first
      // answer belongs to "Hello".
      std::vector<FakeAnswer> answers{answer_with(*row.hello)};
      if (row.stop) answers.push_back(*row.stop);
      helper.emplace(socket(), answers);
    }
    EXPECT_EQ(to_text(helper_stop_tun(socket())), std::string(to_text(row.outcome)));
    if (helper) {
      // Without a stop answer the expected list ends at "Hello".
      std::vector<std::string> sent{frame(hello_request().dump())};
      if (row.stop) sent.push_back(frame(stop_tun_request().dump()));
      EXPECT_EQ(helper->stop(), sent);
    }
    helper.reset();
    std::filesystem::remove(socket());
  }
}

TEST(HelperSocket, TheTestDoorTakesOnlyAnAbsolutePath) {
  struct Row {
    const char* name;
    const char* value;  // none: unset
    std::string path;
  };
  // A value counts only when it begins with "/"; otherwise the built-in path stays. The space in
  // the absolute row must survive unchanged.
  const Row rows[] = {
      {"unset", nullptr, std::string(kHelperSocketPath)},
      {"absolute", "/srv/test root/tun.sock", "/srv/test root/tun.sock"},
      {"relative", "run/tun.sock", std::string(kHelperSocketPath)},
      {"empty", "", std::string(kHelperSocketPath)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the path set by the row before; otherwise the relative row could still see "/srv/test
    // root/tun.sock".
    replace_helper_socket_path(std::nullopt);
    if (row.value) {
      ::setenv("VORLANE_TUN_HELPER_SOCKET", row.value, 1);
    } else {
      ::unsetenv("VORLANE_TUN_HELPER_SOCKET");
    }
    // Must follow the change of the variable, since helper_socket_path() reads only the stored
    // replacement, not the environment.
    apply_test_doors_from_env();
    EXPECT_EQ(helper_socket_path(), std::filesystem::path(row.path));
  }
  ::unsetenv("VORLANE_TUN_HELPER_SOCKET");
  // The replacement is shared by the whole process, so one left behind would redirect later calls
  // that name no socket.
  replace_helper_socket_path(std::nullopt);
}

}  // namespace
}  // namespace vorla::desktop
