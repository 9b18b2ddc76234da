// A soak of the command road in process: thousands of mixed calls from the command table through
// the real dispatcher, task pools and AppState, 64 in flight, local ones and ones backed by a dev
// service that now and then answers late or fails. Every call must be answered exactly once with
// a reply of its command's shape, the state files must stay readable, and resident memory must
// level off after warm-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "client/json_record.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/shell/dispatch.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "dev_service_process.hpp"
#include "fake_app.hpp"
#include "testsupport/standin_tools.hpp"

namespace vorla::desktop {
namespace {

using nlohmann::json;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The program's tool paths name a stand-in tools folder of the test's own while it lives.
class OwnTools {
 public:
  explicit OwnTools(const std::filesystem::path& dir) {
    replace_tool_paths(ToolPaths::in_folder(dir));
  }
  OwnTools(const OwnTools&) = delete;
  OwnTools& operator=(const OwnTools&) = delete;
  ~OwnTools() { replace_tool_paths(std::nullopt); }
};

enum class Kind { Object, Array, Null };

// One command of the mix: its arguments, the reply's kind and the keys every reply carries.
struct MixEntry {
  const char* command;
  json args;
  Kind kind;
  std::vector<const char*> keys;
};

std::vector<MixEntry> command_mix() {
  const std::vector<const char*> frame = {"ok", "relogin", "message"};
  auto with = [&](std::vector<const char*> more) {
    std::vector<const char*> keys = frame;
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  return {
      {"load_prefs", json::object(), Kind::Object, {"apiBase", "loggedIn", "email"}},
      {"load_local_profile", json::object(), Kind::Object, {"email", "nickname", "avatarDataUrl"}},
      {"save_local_profile",
       {{"email", "demo@vorlanix.test"}, {"nickname", "压测"}, {"avatarDataUrl", ""}},
       Kind::Null,
       {}},
      {"load_connection_log", json::object(), Kind::Array, {}},
      {"note_connection", {{"message", "soak"}}, Kind::Null, {}},
      {"snooze_notice", {{"id", 111}, {"day", "2026-12-26"}}, Kind::Null, {}},
      {"dismiss_notice", {{"id", 112}}, Kind::Null, {}},
      {"note_notice_replay", {{"id", 111}, {"day", "2026-12-26"}}, Kind::Null, {}},
      {"refresh_home", json::object(), Kind::Object, with({"email", "plan", "traffic"})},
      {"load_plans", json::object(), Kind::Object, with({"plans"})},
      {"load_orders", json::object(), Kind::Object, with({"orders"})},
      {"load_payment_methods", json::object(), Kind::Object, with({"methods"})},
      {"load_tickets", json::object(), Kind::Object, with({"tickets"})},
      {"load_ticket", {{"id", 1}}, Kind::Object, with({"ticket", "messages"})},
      {"load_invite", json::object(), Kind::Object, with({"link", "code", "records"})},
      {"load_traffic_log",
       {{"offsetSecs", 28800}, {"nowUnix", 1766707200}},
       Kind::Object,
       with({})},
      {"load_notices",
       {{"today", "2026-12-26"}, {"sessionHidden", json::array()}},
       Kind::Object,
       {"ok", "items", "dismissed", "snoozes", "bannerId", "modalId"}},
      {"check_order", {{"tradeNo", "soak-none"}}, Kind::Object, with({"status", "action"})},
      {"load_order_detail", {{"tradeNo", "soak-none"}}, Kind::Object, with({"order"})},
  };
}

// Why a reply does not fit its command's shape; empty when it fits.
std::string shape_error(const MixEntry& entry, bool resolved, const std::string& payload) {
  if (!resolved) return "rejected: " + payload;
  json value = json::parse(payload, nullptr, false);
  if (value.is_discarded()) return "not JSON: " + payload;
  switch (entry.kind) {
    case Kind::Null:
      return value.is_null() ? "" : "not null: " + payload;
    case Kind::Array:
      return value.is_array() ? "" : "not an array: " + payload;
    case Kind::Object:
      if (!value.is_object()) return "not an object: " + payload;
      for (const char* key : entry.keys) {
        if (!value.contains(key)) return std::string("no key ") + key + ": " + payload;
      }
      return "";
  }
  return "unknown kind";
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Counts answers per call and lets the sender keep a bounded number in flight.
class Ledger {
 public:
  explicit Ledger(std::size_t calls) : answers_(calls, 0), errors_(calls) {}
  void answered(std::size_t call, std::string error) {
    std::scoped_lock l(mu_);  // notified under the lock: the waiter may end the ledger
    ++answers_[call];
    if (!error.empty()) errors_[call] = std::move(error);
    --in_flight_;
    cv_.notify_all();
  }
  void wait_below(std::size_t limit) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return in_flight_ < limit; });
    ++in_flight_;
  }
  bool wait_all(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return in_flight_ == 0; });
  }
  std::vector<int> answers() const {
    std::scoped_lock l(mu_);
    return answers_;
  }
  std::vector<std::string> errors() const {
    std::scoped_lock l(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> answers_;
  std::vector<std::string> errors_;
  std::size_t in_flight_ = 0;
};

TEST(DispatchSoak, EveryCallAnsweredOnceWithItsShapeAndMemoryLevelsOff) {
  constexpr std::size_t kCalls = 10000, kInFlight = 64, kWarmUp = 2000;
  auto started = vorla::testing::DevServiceProcess::start();
  ASSERT_TRUE(started) << started.error();
  auto dev = std::move(started).value();

  testing::TempDir tmp;
  auto tools = testsupport::StandinTools::make(tmp / "tools");
  ASSERT_TRUE(tools) << tools.error();
  const OwnTools own_tools(tools->path());
  const auto data_dir = tmp.path() / "data";
  testing::FakeApp app(data_dir);
  ASSERT_TRUE(setup_app(app));
  const auto mix = command_mix();

  // One call through the dispatcher; `done` gets its single answer from whichever thread.
  auto send = [&](const std::string& command, const json& args, host::InvokeReply::Sink done) {
    host::InvokeCall call{command, args, host::InvokeReply(std::move(done)), app};
    if (!dispatch_command(call)) call.reply.reject(host::command_not_found_text(command));
  };
  {
    std::promise<std::pair<bool, std::string>> signed_in;
    send("login",
         {{"email", "demo@vorlanix.test"}, {"password", "demo-pass-1"}, {"apiBase", dev.origin()}},
         [&](bool ok, std::string payload) {
           signed_in.set_value({ok, std::move(payload)});
         });
    auto [ok, payload] = signed_in.get_future().get();
    ASSERT_TRUE(ok && json::parse(payload)["ok"] == true) << payload;
  }

  Ledger ledger(kCalls);
  std::vector<std::size_t> picked(kCalls);
  std::mt19937 rng(20261226);
  std::size_t warm_rss = 0;
  for (std::size_t i = 0; i < kCalls; ++i) {
    // Every 500 calls the service answers the next few requests late or with a server error.
    if (i % 500 == 250) {
      ASSERT_TRUE(dev.arm_fault({{"path", "*"}, {"mode", "delay"}, {"ms", 150}, {"count", 8}}));
      ASSERT_TRUE(dev.arm_fault({{"path", "/user/order/fetch"},
                                 {"mode", "reply"},
                                 {"status", 500},
                                 {"body", "<html>busy</html>"},
                                 {"count", 4}}));
    }
    if (i == kWarmUp) {
      ASSERT_TRUE(ledger.wait_all(std::chrono::seconds(120)));
      warm_rss = resident_bytes();
    }
    picked[i] = rng() % mix.size();
    const MixEntry& entry = mix[picked[i]];
    ledger.wait_below(kInFlight);
    send(entry.command, entry.args, [&ledger, &entry, i](bool ok, std::string payload) {
      ledger.answered(i, shape_error(entry, ok, payload));
    });
  }
  ASSERT_TRUE(ledger.wait_all(std::chrono::seconds(300))) << "calls left unanswered";
  on_run_event(app, host::RunEvent::Exit);

  std::size_t lost = 0, doubled = 0, misshapen = 0;
  const auto answers = ledger.answers();
  const auto errors = ledger.errors();
  for (std::size_t i = 0; i < kCalls; ++i) {
    if (answers[i] == 0) ++lost;
    if (answers[i] > 1) ++doubled;
    if (!errors[i].empty()) {
      if (++misshapen <= 5) ADD_FAILURE() << mix[picked[i]].command << ": " << errors[i];
    }
  }
  const std::size_t final_rss = resident_bytes();
  std::cout << "soak: " << kCalls << " calls, " << lost << " lost, " << doubled << " doubled, "
            << misshapen << " misshapen; resident after warm-up " << warm_rss / 1024
            << " KiB, at the end " << final_rss / 1024 << " KiB" << std::endl;
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(misshapen, 0u);
  // Flat: what the last 8000 calls added stays within a small margin of the warm level.
  // AddressSanitizer holds freed memory back (its quarantine), so there only its leak check
  // speaks for memory.
  if (!kAddressSanitizer) {
    EXPECT_LT(final_rss, warm_rss + warm_rss / 4 + 16 * 1024 * 1024);
  }

  // The state files the mix rewrote are still whole records.
  for (const char* file : {"session.json", "local-profile.json", "notice-state.json"}) {
    SCOPED_TRACE(file);
    std::ifstream in(data_dir / file, std::ios::binary);
    ASSERT_TRUE(in) << "missing";
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(json_record::parse_strict_json(text)) << text;
  }
  std::ifstream log_in(data_dir / "connection-log.json", std::ios::binary);
  const std::string log_text((std::istreambuf_iterator<char>(log_in)), {});
  auto log = json_record::parse_strict_json(log_text);
  ASSERT_TRUE(log) << log_text.substr(0, 200);
  EXPECT_TRUE(log->is_array());
}

}  // namespace
}  // namespace vorla::desktop
