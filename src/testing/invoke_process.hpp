// InvokeProcess: one vorlane-invoke in line mode over a data folder, driven one call at a time
// (write a line, wait for its answer line), so a test can change the dev service's state between
// two calls of the same program run. Its stderr goes to a file the test can read (the harness
// reports opened URLs there), and it runs the stand-in tools of the folder it is given, never the
// build's default one. The child is a testsupport::TestProcess: it dies with the test and is
// ended when the object goes away. One owner, not thread-safe.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testsupport/temp_dir.hpp"
#include "testsupport/test_process.hpp"

namespace vorla::desktop::testing {

class InvokeProcess {
 public:
  InvokeProcess(const std::filesystem::path& data_dir, const std::filesystem::path& stderr_file,
                const std::filesystem::path& tools_dir) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail the call, not end the test
    auto started = testsupport::TestProcess::start(
        {.argv = {std::string(VORLA_BIN_DIR) + "/vorlane-invoke", "--data-dir", data_dir.string()},
         .env = {{"VORLANE_TOOLS_DIR", tools_dir.string()}},
         .in = testsupport::Stream::pipe(),
         .out = testsupport::Stream::pipe(),
         .err = testsupport::Stream::file(stderr_file)});
    if (started) child_.emplace(std::move(started).value());
  }
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;
  ~InvokeProcess() { (void)finish(); }

  // Sends one call and returns its answer line parsed, without the keys that name the call
  // ({"ok":true,"value":..} or {"ok":false,"error":".."}); {"timeout": true} when none comes
  // within 40 s (longer than the client's 30 s request limit, so a hung call shows as a failure,
  // not a stuck test).
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string line = command + " " + args.dump() + "\n";
    if (!child_ || child_->stdin_fd() < 0 ||
        ::write(child_->stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"broken", true}};
    }
    std::optional<std::string> answer_line =
        testsupport::read_line(child_->stdout_fd(), buffer_, std::chrono::seconds(40));
    if (!answer_line) return child_->running() ? nlohmann::json{{"timeout", true}} : nlohmann::json{{"broken", true}};
    nlohmann::json answer = nlohmann::json::parse(*answer_line, nullptr, false);
    // One call at a time: the answer must name this call; its naming keys are dropped so callers
    // compare only "ok" and "value"/"error".
    if (answer.is_object()) {
      ++calls_;
      if (answer.value("command", "") != command || answer.value("line", 0) != calls_) {
        return {{"misnamed", answer}};
      }
      answer.erase("command");
      answer.erase("line");
    }
    return answer;
  }

  // The reply value of a call that the dispatcher answered (null for a rejection or timeout).
  nlohmann::json value(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json answer = call(command, args);
    if (!answer.is_object() || answer.value("ok", false) != true) return nullptr;
    return answer["value"];
  }

  // Closes its input (the harness then awaits open calls and runs the exit clean-up) and waits,
  // 5 s at most before the child is killed. Its exit status, -1 for a death by a signal.
  int finish() {
    if (!child_) return -1;
    child_->close_stdin();
    if (std::optional<int> status = child_->wait_exit(std::chrono::seconds(5))) return *status;
    child_->signal(SIGKILL);
    return child_->wait();
  }

 private:
  std::optional<testsupport::TestProcess> child_;
  std::string buffer_;
  int calls_ = 0;  // input lines sent so far, one a call
};

// The older name of testsupport::read_file, kept for the suites that use it.
inline std::string read_text_file(const std::filesystem::path& path) {
  return testsupport::read_file(path);
}

}  // namespace vorla::desktop::testing
