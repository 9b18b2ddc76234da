// HarnessRoad: the base fixture of the whole-program roads. It owns a dev service, a folder of the
// test's own (the program's data folder, with a space in its name, and its stand-in macOS tools)
// and the environment that points the harness's test doors at them: the catalogue and built-in
// origins at the dev service, the delay check and exit lookups at its health route (no road
// reaches the network), the helper socket at a path where no helper listens. LineRun drives one
// harness in line mode, call by call. One owner, not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dev_service_process.hpp"
#include "testsupport/standin_tools.hpp"
#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::roads {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kHarness = std::string(VORLA_BIN_DIR) + "/vorlane-invoke";
inline const json kDemoLogin = {{"email", "demo@vorlanix.test"}, {"password", "demo-pass-1"}};

// The first line of a sanitizer's report in a program's standard error; empty when there is none.
inline std::string sanitizer_report(const std::string& err) {
  for (std::size_t at = 0; at < err.size();) {
    std::size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(at, end - at);
    for (const char* mark : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer",
                             "runtime error:"}) {
      if (line.find(mark) != std::string::npos) return line;
    }
    at = end + 1;
  }
  return "";
}

// One vorlane-invoke in line mode. send() writes a call and returns its input line number;
// answer() waits for that line's answer (answers of other lines are kept for their turn).
class LineRun {
 public:
  LineRun(const fs::path& data, const std::map<std::string, std::string>& env,
          const fs::path& err_file) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that died must fail the call, not end the test
    auto started = testsupport::TestProcess::start({.argv = {kHarness, "--data-dir", data.string()},
                                                    .env = env,
                                                    .in = testsupport::Stream::pipe(),
                                                    .out = testsupport::Stream::pipe(),
                                                    .err = testsupport::Stream::file(err_file)});
    if (started) child_.emplace(std::move(started).value());
  }

  [[nodiscard]] bool started() const { return child_.has_value(); }

  int send(const std::string& command, const json& args = json::object()) {
    const std::string line = command + " " + args.dump() + "\n";
    if (!child_ || child_->stdin_fd() < 0 ||
        ::write(child_->stdin_fd(), line.data(), line.size()) !=
            static_cast<ssize_t>(line.size())) {
      return 0;
    }
    return ++sent_;
  }

  // The answer line of `line` as written ({"ok", "value" or "error", "command", "line"}), or
  // {"timeout": true} / {"broken": true}.
  json answer(int line, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!answers_.contains(line)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (!child_ || left.count() <= 0) return {{"timeout", true}};
      std::optional<std::string> text = testsupport::read_line(child_->stdout_fd(), buffer_, left);
      if (!text) return child_->running() ? json{{"timeout", true}} : json{{"broken", true}};
      json a = json::parse(*text, nullptr, false);
      if (!a.is_object()) continue;
      const int at = a.value("line", 0);
      answers_[at] = std::move(a);
    }
    json a = std::move(answers_[line]);
    answers_.erase(line);
    return a;
  }

  // The reply value of one call the dispatcher answered; a rejection or no answer fails the test
  // and reads as an empty object.
  json value(const std::string& command, const json& args = json::object()) {
    const json a = answer(send(command, args));
    EXPECT_EQ(a.value("ok", false), true) << command << " " << args.dump() << " -> " << a.dump();
    return a.value("ok", false) && a["value"].is_object() ? a["value"] : json::object();
  }

  // Ends the input; the exit status once the program has ended within `limit` (-1 for a death by
  // a signal), none while it still runs (it is then killed).
  std::optional<int> finish(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    child_->close_stdin();
    std::optional<int> status = child_->wait_exit(limit);
    if (!status) {
      child_->signal(SIGKILL);
      (void)child_->wait();
    }
    return status;
  }

 private:
  std::optional<testsupport::TestProcess> child_;
  std::string buffer_;
  std::map<int, json> answers_;
  int sent_ = 0;
};

class HarnessRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dev = vorla::testing::DevServiceProcess::start();
    ASSERT_TRUE(dev) << dev.error();
    dev_.emplace(std::move(dev).value());
    auto tools = testsupport::StandinTools::make(dir_ / "tools");
    ASSERT_TRUE(tools) << tools.error();
    tools_.emplace(std::move(tools).value());
  }

  fs::path data() const { return dir_ / "data dir"; }
  fs::path err_file() const { return dir_ / "invoke.err"; }
  std::string program_err() const { return testsupport::read_file(err_file()); }

  std::map<std::string, std::string> env() const {
    std::string catalogs;
    for (int n = 1; n <= 6; ++n) {
      catalogs += dev_->origin() + "/catalogs/" + std::to_string(n) + "/apis.json ";
    }
    return {{"VORLANE_TOOLS_DIR", tools_->path().string()},
            {"VORLANE_TUN_HELPER_SOCKET", (dir_ / "no-helper.sock").string()},
            {"VORLANE_TEST_CATALOG_URLS", catalogs},
            {"VORLANE_TEST_BUILTIN_ORIGINS", dev_->origin()},
            {"VORLANE_TEST_DELAY_CHECK_URL", dev_->origin() + "/__dev/health"},
            {"VORLANE_TEST_EXIT_LOOKUP_URLS", dev_->origin() + "/__dev/health"}};
  }

  json demo_login() const {
    json args = kDemoLogin;
    args["apiBase"] = dev_->origin();
    return args;
  }

  // One call of the harness (`vorlane-invoke --data-dir DIR COMMAND ARGS`) to its end, within
  // `limit`; a program still running then is a failure.
  Result<testsupport::Finished, std::string> one_shot(const std::string& command, const json& args,
                                                      std::chrono::milliseconds limit) const {
    return testsupport::TestProcess::run_to_end(
        {.argv = {kHarness, "--data-dir", data().string(), command, args.dump()}, .env = env()},
        limit);
  }

  // The requests the dev service logged for one API path.
  std::size_t requests_of(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : dev_->requests()) n += r.value("path", "") == path;
    return n;
  }

  testsupport::TempDir dir_{"vorla-road"};
  std::optional<vorla::testing::DevServiceProcess> dev_;
  std::optional<testsupport::StandinTools> tools_;
};

}  // namespace vorla::roads
