// vorla-bench-dispatch: one service command through the program's own road -- `load_plans`
// handed to the real dispatcher over the production command table, run as a task on the async
// runtime against the signed-in AppState, its answer read and its reply written -- against one
// bare HTTP request to the same dev-service endpoint with the same headers (a fresh connection
// each time, as the program's requests make). Alternating, after one warm-up of each. A
// benchmark to run by hand, not a test.
//
//   vorla-bench-dispatch [ROUNDS]        (default 31)
//
// Prints a readable line and, for scripts/bench,
//   ROW dispatch_load_plans ms MEDIAN MIN MAX FLOOR_MEDIAN FLOOR_MIN FLOOR_MAX
// or "SKIP dispatch_load_plans REASON". It always exits 0.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/account/account_commands.hpp"
#include "desktop/account/commands.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/shell/app_state.hpp"
#include "desktop/shell/dispatch.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "dev_service_process.hpp"
#include "fake_app.hpp"
#include "standin/macos_state.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using namespace vorla;
using namespace vorla::desktop;
using Clock = std::chrono::steady_clock;

constexpr const char* kRow = "dispatch_load_plans";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The single answer of one dispatched call.
class Answer {
 public:
  host::InvokeReply reply() {
    return host::InvokeReply([this](bool ok, std::string payload) {
      std::scoped_lock l(mu_);
      ok_ = ok;
      payload_ = std::move(payload);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Whether the call resolved with a reply whose "ok" is true.
  bool wait_ok() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return done_; });
    return ok_ && payload_.rfind("{\"ok\":true", 0) == 0;
  }
  std::string payload() {
    std::scoped_lock l(mu_);
    return payload_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::string payload_;
};

// load_plans through the dispatcher; its time, or a negative number with `why` set.
double through_dispatcher(host::AppHandle& app, std::string& why) {
  Answer answer;
  const auto start = Clock::now();
  {
    host::InvokeCall call{"load_plans", nlohmann::json::object(), answer.reply(), app};
    if (!dispatch_command_in(command_table(), call)) {
      why = "load_plans is not in the command table";
      return -1;
    }
  }
  if (!answer.wait_ok()) {
    why = "load_plans answered " + answer.payload().substr(0, 200);
    return -1;
  }
  return ms_since(start);
}

// The same endpoint with nothing around it: one GET on a fresh connection, the body read whole.
double bare_request(std::uint16_t port, const httplib::Headers& headers, std::string& why) {
  const auto start = Clock::now();
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(10);
  client.set_read_timeout(10);
  auto res = client.Get("/api/v1/user/plan/fetch", headers);
  if (!res || res->status != 200) {
    why = "the bare request failed";
    return -1;
  }
  return ms_since(start);
}

struct Stats {
  double median = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

int skip(const std::string& why) {
  std::printf("SKIP %s %s\n", kRow, why.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  auto dev = vorla::testing::DevServiceProcess::start();
  if (!dev) return skip("no dev service: " + dev.error());
  testsupport::TempDir root("vorla-bench-dispatch");
  // The sign-in's prefetch reads the system proxies: from a simulated Mac of the bench's own.
  const auto tools = root.path() / "tools";
  if (auto made = macos_standin::make_tools_folder(macos_standin::built_tools_dir(), tools);
      !made) {
    return skip("tools folder: " + made.error());
  }
  replace_tool_paths(ToolPaths::in_folder(tools));
  const auto data = root.path() / "data";
  desktop::testing::FakeApp app(data);
  auto state = std::make_shared<AppState>(data, std::nullopt);
  app.manage(state);
  CommandContext ctx{*state, app};
  auto login = cmd_login(ctx, LoginArgs{"demo@vorlanix.test", "demo-pass-1", dev->origin()});
  if (!login || login.value()["ok"] != true) return skip("the demo account's sign-in failed");
  const std::optional<Session> session = state->session.get();
  if (!session) return skip("no session after sign-in");
  // The headers the program's plain API request sends.
  const httplib::Headers headers{{"Accept", "application/json"},
                                 {"Authorization", session->auth_data},
                                 {"User-Agent", std::string(kUserAgent)}};

  std::string why;
  if (through_dispatcher(app, why) < 0 || bare_request(dev->port(), headers, why) < 0) {
    return skip(why);
  }
  std::vector<double> road, bare;
  for (int i = 0; i < rounds; ++i) {
    const double b = bare_request(dev->port(), headers, why);
    const double r = through_dispatcher(app, why);
    if (b < 0 || r < 0) return skip(why);
    bare.push_back(b);
    road.push_back(r);
  }
  const Stats s = stats(road), f = stats(bare);
  std::printf(
      "load_plans through the dispatcher %.2f ms (%.2f-%.2f), bare request %.2f ms "
      "(%.2f-%.2f), ratio %.2f; %d rounds\n",
      s.median, s.min, s.max, f.median, f.min, f.max, s.median / f.median, rounds);
  std::printf("ROW %s ms %.3f %.3f %.3f %.3f %.3f %.3f\n", kRow, s.median, s.min, s.max, f.median,
              f.min, f.max);
  return 0;
}
