// The argument reader, the table's shape, and the dispatcher's answers: exactly one per call,
// a throwing body as "task failed" on both roads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "desktop/app/command_table.hpp"
#include "desktop/shell/arg_reader.hpp"
#include "desktop/shell/dispatch.hpp"
#include "fake_app.hpp"

namespace vorla::desktop {
namespace {

// Each row parses one JSON text into PlaceOrderArgs, and a rejected row pins the whole message, so
// a change of wording in the reader shows up here. Accepted rows check acceptance alone; the
// values read are checked after the loop.
TEST(ArgReader, ReadsEachKindAndNamesTheFirstBadKey) {
  struct Row {
    const char* name;
    const char* args;
    const char* error;  // nullptr: accepted
  };
  // The two large numbers sit on either side of the int64 limit: 9223372036854775807 must be read,
  // while 9223372036854775808 still parses as JSON but must be rejected, not wrapped to a negative
  // number. In the row with null for planId and 5 for period, only planId is reported, because the
  // first bad key ends the reading.
  const Row rows[] = {
      {"all present", R"({"planId":7,"period":"month_price","couponCode":"X"})", nullptr},
      {"optional missing", R"({"planId":7,"period":"month_price"})", nullptr},
      {"optional null", R"({"planId":7,"period":"month_price","couponCode":null})", nullptr},
      {"extra keys ignored", R"({"planId":-1,"period":"p","other":1})", nullptr},
      {"int64 max", R"({"planId":9223372036854775807,"period":"p"})", nullptr},
      {"missing", R"({"period":"p"})",
       "invalid args `planId` for command `place_order`: missing required key planId"},
      {"fraction", R"({"planId":3.5,"period":"p"})",
       "invalid args `planId` for command `place_order`: invalid type: floating point `3.5`, "
       "expected i64"},
      {"string for integer", R"({"planId":"3","period":"p"})",
       "invalid args `planId` for command `place_order`: invalid type: string \"3\", expected "
       "i64"},
      {"beyond int64", R"({"planId":9223372036854775808,"period":"p"})",
       "invalid args `planId` for command `place_order`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      {"number for text", R"({"planId":1,"period":5})",
       "invalid args `period` for command `place_order`: invalid type: integer `5`, expected a "
       "string"},
      {"optional of wrong type", R"({"planId":1,"period":"p","couponCode":false})",
       "invalid args `couponCode` for command `place_order`: invalid type: boolean `false`, "
       "expected a string"},
      {"first bad key decides", R"({"planId":null,"period":5})",
       "invalid args `planId` for command `place_order`: invalid type: null, expected i64"},
      {"not an object", R"([1,2])",
       "invalid args `planId` for command `place_order`: missing required key planId"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's text has to be valid JSON, since parse throws on malformed text before read_args
    // is reached. A wrong shape such as [1,2] is still valid JSON and so gets through to the
    // reader.
    auto parsed = read_args<PlaceOrderArgs>("place_order", nlohmann::json::parse(row.args));
    if (!row.error) {
      EXPECT_TRUE(parsed) << parsed.error();
    } else {
      // ASSERT rather than EXPECT, because error() is read next and an accepted result has none.
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), row.error);
    }
  }
  // An omitted optional key has to arrive as an empty optional, which stays distinct from a coupon
  // given as an empty string.
  auto full = read_args<PlaceOrderArgs>("place_order",
                                        nlohmann::json::parse(R"({"planId":7,"period":"q"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full.value().plan_id, 7);
  EXPECT_EQ(full.value().period, "q");
  EXPECT_FALSE(full.value().coupon_code.has_value());
}

TEST(ArgReader, ListOfIntegers) {
  auto ok = read_args<LoadNoticesArgs>(
      "load_notices", nlohmann::json::parse(R"({"today":"2026-01-02","sessionHidden":[1,-2]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value().session_hidden, (std::vector<std::int64_t>{1, -2}));
  // One bad element rejects the whole list. The message names the list's key, sessionHidden, and
  // quotes the element "2", but gives no index.
  auto bad = read_args<LoadNoticesArgs>(
      "load_notices", nlohmann::json::parse(R"({"today":"d","sessionHidden":[1,"2"]})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `sessionHidden` for command `load_notices`: invalid type: string \"2\", "
            "expected i64");
}

TEST(CommandTable, HoldsTheFortyFourCommandsWithTheirRoads) {
  const std::set<std::string_view> main_thread = {"logout",
                                                  "load_prefs",
                                                  "open_https",
                                                  "load_local_profile",
                                                  "save_local_profile",
                                                  "load_connection_log",
                                                  "clear_connection_log",
                                                  "note_connection",
                                                  "uninstall_tun_helper",
                                                  "snooze_notice",
                                                  "set_api_base",
                                                  "dismiss_notice",
                                                  "note_notice_replay"};
  std::set<std::string_view> names;
  for (const auto& entry : command_table()) {
    SCOPED_TRACE(std::string(entry.name));
    // insert reports false for a name already present, so a duplicate fails here by name, and the
    // size checked after the loop counts distinct names.
    EXPECT_TRUE(names.insert(entry.name).second) << "duplicate";
    // Comparing the two booleans checks both directions: a listed command on another road fails,
    // and so does an unlisted command on the main thread. A command that changes roads needs the
    // set above changed with it.
    EXPECT_EQ(entry.runs == RunsOn::MainThread, main_thread.count(entry.name) == 1);
  }
  EXPECT_EQ(names.size(), 44u);
  // Near misses show that the lookup matches whole names exactly: a capital letter, an empty name,
  // a real name with one character added, and a 25-letter name.
  for (const char* unknown : {"Login", "", "load_prefs_", "abcdefghijklmnopqrstuvwxy"}) {
    EXPECT_EQ(find_command(command_table(), unknown), nullptr) << unknown;
  }
}

// One call through the dispatcher over a given table; waits for its answer.
struct Answer {
  bool ok = false;
  std::string payload;
  // Counts the callback's runs up to the moment wait() copies the answer, so a test can tell one
  // answer from several.
  int count = 0;
};

// Carries an answer from whichever thread gives it to the test thread. The mutex guards answer_,
// which the callback writes and wait() reads.
class Recorder {
 public:
  // The callback keeps a pointer to this Recorder, so the Recorder must outlive the reply and its
  // copies until the answer has been given.
  host::InvokeReply reply() {
    return host::InvokeReply([this](bool ok, std::string payload) {
      std::scoped_lock l(mu_);
      answer_.ok = ok;
      answer_.payload = std::move(payload);
      ++answer_.count;
      // Notifying with the lock still held means the waiter cannot return, and its Recorder be
      // destroyed, while cv_ is still in use here.
      cv_.notify_all();
    });
  }
  Answer wait() {
    std::unique_lock l(mu_);
    // The predicate covers an answer that came before the wait began, as on the main-thread road,
    // and also spurious wake-ups. The wait has no time limit.
    cv_.wait(l, [this] { return answer_.count > 0; });
    return answer_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Answer answer_;
};

CommandReply throwing_body(CommandContext&, const NoArgs&) { throw std::runtime_error("boom"); }
CommandReply echo_body(CommandContext&, const IdArgs& args) {
  nlohmann::ordered_json j;
  j["id"] = args.id;
  return j;
}

// A private table keeps these tests independent of the real commands. The same throwing body
// stands under both roads, so a difference between their answers can only come from the
// dispatcher.
constexpr CommandEntry kTestTable[] = {
    {"throw_main", RunsOn::MainThread, &run_command<NoArgs, &throwing_body>},
    {"throw_task", RunsOn::Task, &run_command<NoArgs, &throwing_body>},
    {"echo_task", RunsOn::Task, &run_command<IdArgs, &echo_body>},
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { app.manage(std::make_shared<AppState>(tmp.path(), std::nullopt)); }
  // Dispatches and returns whether it was handled plus the single answer.
  std::pair<bool, Answer> call(const char* name, const char* args) {
    Recorder recorder;
    bool handled = false;
    {
      // The inner block destroys the call, and with it this copy of the reply, before the wait
      // starts. A reply whose last copy is dropped unanswered rejects by itself, so a lost reply
      // still ends the wait.
      host::InvokeCall c{name, nlohmann::json::parse(args), recorder.reply(), app};
      handled = dispatch_command_in(kTestTable, c);
      // A false return means the dispatcher has not answered, so the caller must reject, or the
      // name would get the general "task failed" text.
      if (!handled) c.reply.reject(host::command_not_found_text(name));
    }
    return {handled, recorder.wait()};
  }
  // Declared before app because members are built in this order and app takes its path from tmp.
  testing::TempDir tmp;
  testing::FakeApp app{tmp.path()};
};

TEST_F(DispatcherTest, ThrowingBodyIsAnsweredTaskFailedOnBothRoads) {
  for (const char* name : {"throw_main", "throw_task"}) {
    SCOPED_TRACE(name);
    auto [handled, answer] = call(name, "{}");
    EXPECT_TRUE(handled);
    EXPECT_FALSE(answer.ok);
    // The exception's own text, "boom", must not reach the caller.
    EXPECT_EQ(answer.payload, "task failed");
    EXPECT_EQ(answer.count, 1);
  }
}

TEST_F(DispatcherTest, TaskReadsArgumentsAndAnswersOnce) {
  auto [handled, answer] = call("echo_task", R"({"id":42})");
  EXPECT_TRUE(handled);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, R"({"id":42})");
  auto [handled2, bad] = call("echo_task", R"({"id":"42"})");
  // Handled means that the name was found, not that the command succeeded: the string "42" is
  // refused for an integer id, yet the call counts as handled.
  EXPECT_TRUE(handled2);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.payload,
            "invalid args `id` for command `echo_task`: invalid type: string \"42\", expected i64");
}

TEST_F(DispatcherTest, UnknownNameIsNotHandled) {
  auto [handled, answer] = call("Throw_main", "{}");
  EXPECT_FALSE(handled);
  EXPECT_EQ(answer.payload, "Command Throw_main not found");
}

TEST(InvokeReply, FirstAnswerWinsAndADroppedReplyRejects) {
  std::vector<std::pair<bool, std::string>> got;
  {
    host::InvokeReply reply([&](bool ok, std::string p) { got.emplace_back(ok, p); });
    // Copies share one answer. The copy's resolve(1) delivers "1", the original's later reject is
    // ignored, and destroying both at the end of the block adds nothing, so got holds one entry.
    host::InvokeReply copy = reply;
    copy.resolve(nlohmann::ordered_json(1));
    reply.reject("late");
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(true, std::string("1")));
  got.clear();
  {
    host::InvokeReply dropped([&](bool ok, std::string p) { got.emplace_back(ok, p); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::make_pair(false, std::string("task failed")));
}

}  // namespace
}  // namespace vorla::desktop
