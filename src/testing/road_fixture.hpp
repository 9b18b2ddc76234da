// RoadFixture: the base fixture of the tests that drive the real program over a real dev service.
// It owns one dev service process and its control client, a folder of the test's own (the
// program's data folder is "data" in it, its stderr "invoke.err", its stand-in tools "tools"), and
// one vorlane-invoke over that data folder. By default SetUp starts all of them and signs in the
// seeded demo account through the program's own sign-in; a fixture that wants another start calls
// start_service and restart_program itself. One owner, not thread-safe.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dev_service_process.hpp"
#include "fake_app.hpp"
#include "invoke_process.hpp"
#include "testsupport/standin_tools.hpp"

namespace vorla::desktop::testing {

class RoadFixture : public ::testing::Test {
 protected:
  void SetUp() override { start_signed_in(); }

  // A dev service started with `args` (replacing a running one) and its control client.
  void start_service(const std::vector<std::string>& args = {}) {
    auto started = vorla::testing::DevServiceProcess::start(args);
    ASSERT_TRUE(started) << started.error();
    dev_.emplace(std::move(started).value());
    control_.emplace("127.0.0.1", dev_->port());
    data_ = dir_.path() / "data";
  }

  // start_service, a new program run, and the demo account signed in.
  void start_signed_in(const std::vector<std::string>& args = {}) {
    start_service(args);
    if (HasFatalFailure()) return;
    restart_program();
    sign_in();
  }

  // A new run of the program over the same data folder (a new start the same day).
  void restart_program() {
    invoke_.reset();
    invoke_.emplace(data_, dir_.path() / "invoke.err", tools_dir());
  }

  void sign_in() {
    nlohmann::json reply = call("login", {{"email", "demo@vorlanix.test"},
                                          {"password", "demo-pass-1"},
                                          {"apiBase", dev_->origin()}});
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_TRUE(std::filesystem::exists(data_ / "session.json"));
  }

  // The reply of a command the dispatcher answered. A rejected or unanswered call fails the test
  // and reads as an empty object.
  nlohmann::json call(const std::string& command,
                      const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json answer = invoke_->call(command, args);
    const bool answered = answer.is_object() && answer.contains("ok") && answer["ok"] == true &&
                          answer.contains("value");
    EXPECT_TRUE(answered) << command << " " << args.dump() << " -> " << answer.dump();
    return answered ? answer["value"] : nlohmann::json::object();
  }

  // A POST to one of the dev service's "/__dev/" controls, which must answer `status`.
  void control(const std::string& path, const nlohmann::json& body, int status = 204) {
    auto res = control_->Post(path, body.dump(), "application/json");
    ASSERT_TRUE(res) << path;
    ASSERT_EQ(res->status, status) << path << " " << res->body;
  }

  // The logged requests of one API path since the last clear.
  nlohmann::json requests_of(const std::string& path) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : dev_->requests()) {
      if (r.value("path", "") == path) out.push_back(r);
    }
    return out;
  }

  // What the program wrote to stderr (the harness reports opened URLs and dumps there).
  std::string invoke_stderr() const { return read_text_file(dir_.path() / "invoke.err"); }
  // The stand-in tools folder of every program run of the test (one simulated Mac across its
  // runs), made on first use.
  std::filesystem::path tools_dir() {
    const std::filesystem::path dir = dir_.path() / "tools";
    if (!tools_made_) {
      auto made = testsupport::StandinTools::make(dir);
      EXPECT_TRUE(made) << (made ? "" : made.error());
      tools_made_ = true;
    }
    return dir;
  }

  TempDir dir_;
  std::filesystem::path data_;
  std::optional<vorla::testing::DevServiceProcess> dev_;
  std::optional<httplib::Client> control_;
  std::optional<InvokeProcess> invoke_;

 private:
  bool tools_made_ = false;
};

}  // namespace vorla::desktop::testing
