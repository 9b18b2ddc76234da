// InvokeLines: one vorlane-invoke in line mode over a data folder, for calls that overlap: send()
// writes a call and returns its line number at once, answer() waits for the answer of one line
// (answers of other lines that arrive first are kept for their turn). The child inherits the
// test's environment (tools folder, test doors) and is a testsupport::TestProcess, so it never
// outlives the test. One owner, not thread-safe.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testsupport/test_process.hpp"

namespace vorla::desktop::testing {

class InvokeLines {
 public:
  InvokeLines(const std::filesystem::path& data_dir, const std::filesystem::path& stderr_file) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail the call, not end the test
    auto started = testsupport::TestProcess::start(
        {.argv = {std::string(VORLA_BIN_DIR) + "/vorlane-invoke", "--data-dir", data_dir.string()},
         .in = testsupport::Stream::pipe(),
         .out = testsupport::Stream::pipe(),
         .err = testsupport::Stream::append(stderr_file)});
    if (started) child_.emplace(std::move(started).value());
  }
  InvokeLines(const InvokeLines&) = delete;
  InvokeLines& operator=(const InvokeLines&) = delete;
  ~InvokeLines() { (void)finish(); }

  // The call's line number, or 0 when it could not be written.
  int send(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string line = command + " " + args.dump() + "\n";
    if (!child_ || child_->stdin_fd() < 0 ||
        ::write(child_->stdin_fd(), line.data(), line.size()) !=
            static_cast<ssize_t>(line.size())) {
      return 0;
    }
    return ++sent_;
  }

  // {"ok": true, "value": ...} or {"ok": false, "error": ...} of that line; {"timeout": true}
  // when it does not come within `limit`, {"broken": true} when the program ended.
  nlohmann::json answer(int line, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!answers_.contains(line)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !child_) return {{"timeout", true}};
      std::optional<std::string> text = testsupport::read_line(child_->stdout_fd(), buffer_, left);
      if (!text)
        return child_->running() ? nlohmann::json{{"timeout", true}}
                                 : nlohmann::json{{"broken", true}};
      nlohmann::json a = nlohmann::json::parse(*text, nullptr, false);
      if (!a.is_object()) continue;
      const int at = a.value("line", 0);
      a.erase("command");
      a.erase("line");
      answers_[at] = std::move(a);
    }
    nlohmann::json a = std::move(answers_[line]);
    answers_.erase(line);
    return a;
  }

  // One call and its reply value; null for a rejected or unanswered call.
  nlohmann::json value(const std::string& command,
                       const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json a = answer(send(command, args));
    return a.value("ok", false) ? a["value"] : nlohmann::json();
  }

  [[nodiscard]] pid_t pid() const { return child_ ? child_->pid() : -1; }

  // kill -9, and reaped.
  void kill_now() {
    if (!child_) return;
    child_->signal(SIGKILL);
    (void)child_->wait();
    child_.reset();
  }

  // Closes its input (the harness awaits open calls and runs the exit clean-up) and waits, 20 s
  // at most before the child is killed. The exit status, -1 for a death by a signal.
  int finish() {
    if (!child_) return -1;
    child_->close_stdin();
    std::optional<int> status = child_->wait_exit(std::chrono::seconds(20));
    if (!status) {
      child_->signal(SIGKILL);
      status = child_->wait();
    }
    child_.reset();
    return *status;
  }

 private:
  std::optional<testsupport::TestProcess> child_;
  std::string buffer_;
  int sent_ = 0;
  std::map<int, nlohmann::json> answers_;
};

}  // namespace vorla::desktop::testing
