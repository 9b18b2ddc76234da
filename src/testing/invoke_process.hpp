// InvokeProcess: one vorlane-invoke in line mode over a data folder, driven one call at a time
// (write a line, wait for its answer line), so a test can change the dev service's state between
// two calls of the same program run. Its stderr goes to a file the test can read (the harness
// reports opened URLs there). The child dies with the test (parent-death signal) and is ended
// when the object goes away. One owner, not thread-safe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace vorla::desktop::testing {

class InvokeProcess {
 public:
  InvokeProcess(const std::filesystem::path& data_dir, const std::filesystem::path& stderr_file) {
    ::signal(SIGPIPE, SIG_IGN);  // a child that died must fail the call, not end the test
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string exe = std::string(VORLA_BIN_DIR) + "/vorlane-invoke";
    const std::string dir = data_dir.string();
    const std::string err = stderr_file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (e >= 0) ::dup2(e, 2);
      ::execl(exe.c_str(), exe.c_str(), "--data-dir", dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  InvokeProcess(const InvokeProcess&) = delete;
  InvokeProcess& operator=(const InvokeProcess&) = delete;
  ~InvokeProcess() { finish(); }

  // Sends one call and returns its answer line parsed, without the keys that name the call
  // ({"ok":true,"value":..} or {"ok":false,"error":".."}); {"timeout": true} when none comes within 40 s (longer than the
  // client's 30 s request limit, so a hung call shows as a failure, not a stuck test).
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    const std::string line = command + " " + args.dump() + "\n";
    if (to_child_ < 0 || ::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return {{"broken", true}};
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line_text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        nlohmann::json answer = nlohmann::json::parse(line_text, nullptr, false);
        // One call at a time: the answer must name this call; its naming keys are dropped so
        // callers compare only "ok" and "value"/"error".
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
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {{"timeout", true}};
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return {{"broken", true}};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The reply value of a call that the dispatcher answered (null for a rejection or timeout).
  nlohmann::json value(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    nlohmann::json answer = call(command, args);
    if (!answer.is_object() || answer.value("ok", false) != true) return nullptr;
    return answer["value"];
  }

  // Closes its input (the harness then awaits open calls and runs the exit clean-up) and waits.
  int finish() {
    if (pid_ <= 0) return -1;
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
      if (i == 99) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      ::usleep(50'000);
    }
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
  int calls_ = 0;  // input lines sent so far, one a call
};

inline std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vorla::desktop::testing
