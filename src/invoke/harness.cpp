#include "harness.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/mutex.hpp"
#include "desktop/app/command_table.hpp"
#include "desktop/app/setup.hpp"
#include "desktop/shell/app_context.hpp"
#include "desktop/shell/dispatch.hpp"
#include "host/context.hpp"
#include "test_doors.hpp"

namespace vorla::desktop {
namespace {

// The framework's side without a window: the data folder comes from the command line, and the
// opener checks the real scope but only reports the URL (tests must not start a browser).
class HeadlessApp final : public host::AppHandle {
 public:
  HeadlessApp(std::filesystem::path data_dir, host::OpenerScope scope)
      : data_dir_(std::move(data_dir)), scope_(std::move(scope)) {}

  Result<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }

  Status<std::string> open_url(std::string_view url) override {
    if (!host::opener_scope_allows(scope_, url)) {
      return fail("url `" + std::string(url) + "` is not allowed by the opener scope");
    }
    std::scoped_lock lock(err_mu_);
    std::cerr << "vorlane-invoke: opened " << url << std::endl;
    return {};
  }

  host::Window* window(std::string_view) override { return nullptr; }

 private:
  std::filesystem::path data_dir_;
  host::OpenerScope scope_;
  std::mutex err_mu_;
};

// Counts the calls still waiting for an answer, so the end of input can wait for them.
class Outstanding {
 public:
  void add() EXCLUDES(mu_) {
    MutexLock l(mu_);
    ++open_;
  }
  // Notifies under the lock: the waiter may destroy this object as soon as it sees zero.
  void done() EXCLUDES(mu_) {
    MutexLock l(mu_);
    --open_;
    cv_.notify_all();
  }
  void wait_all() EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (open_ != 0) cv_.wait();
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  int open_ GUARDED_BY(mu_) = 0;
};

std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One answer line of line mode. Calls are answered in the order they finish, so each line names
// its call: the command and the number of its input line (from 1). Both come after "ok" and
// "value"/"error", so readers that look only at those keep working.
std::string answer_line(bool ok, const std::string& payload, const std::string& command,
                        std::size_t line_no) {
  std::string out =
      ok ? "{\"ok\":true,\"value\":" + payload : "{\"ok\":false,\"error\":" + json_text(payload);
  return out + ",\"command\":" + json_text(command) + ",\"line\":" + std::to_string(line_no) + "}";
}

// Parses the argument text; empty means {}.
Result<nlohmann::json, std::string> parse_args(const std::string& text) {
  if (text.find_first_not_of(" \t\r") == std::string::npos) return nlohmann::json::object();
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail("invalid JSON arguments: " + std::string(e.what()));
  }
}

// Dispatches one call; `sink` gets its one answer (from any thread).
void invoke(HeadlessApp& app, const std::string& command, nlohmann::json args,
            host::InvokeReply::Sink sink) {
  host::InvokeCall call{command, std::move(args), host::InvokeReply(std::move(sink)), app};
  if (!dispatch_command(call)) call.reply.reject(host::command_not_found_text(command));
}

int one_shot(HeadlessApp& app, const std::string& command, const std::string& args_text) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::pair<bool, std::string>> answer;
  auto args = parse_args(args_text);
  if (!args) {
    std::cerr << args.error() << std::endl;
    return 1;
  }
  invoke(app, command, std::move(args).value(), [&](bool ok, std::string payload) {
    // Under the lock: once the answer is seen, this frame (and `cv`) may be gone.
    std::scoped_lock l(mu);
    answer.emplace(ok, std::move(payload));
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return answer.has_value(); });
  }
  on_run_event(app, host::RunEvent::Exit);
  if (answer->first) {
    std::cout << answer->second << std::endl;
    return 0;
  }
  std::cerr << answer->second << std::endl;
  return 1;
}

int line_mode(HeadlessApp& app) {
  std::mutex out_mu;
  Outstanding outstanding;
  auto print = [&](bool ok, const std::string& payload, const std::string& command,
                   std::size_t line_no) {
    std::scoped_lock l(out_mu);
    // flushed: the caller reads as it goes
    std::cout << answer_line(ok, payload, command, line_no) << std::endl;
  };
  std::string line;
  std::size_t line_no = 0;
  while (std::getline(std::cin, line)) {
    ++line_no;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto start = line.find_first_not_of(" \t");
    const auto space = line.find_first_of(" \t", start);
    std::string command = line.substr(start, space == std::string::npos ? space : space - start);
    std::string args_text = space == std::string::npos ? "" : line.substr(space + 1);
    auto args = parse_args(args_text);
    if (!args) {
      print(false, args.error(), command, line_no);
      continue;
    }
    outstanding.add();
    invoke(app, command, std::move(args).value(),
           [&print, &outstanding, command, line_no](bool ok, std::string payload) {
             print(ok, payload, command, line_no);
             outstanding.done();
           });
  }
  outstanding.wait_all();
  on_run_event(app, host::RunEvent::Exit);
  return 0;
}

constexpr const char* kUsage =
    "usage: vorlane-invoke --data-dir DIR COMMAND [JSON-ARGS]\n"
    "       vorlane-invoke --data-dir DIR\n"
    "       vorlane-invoke --help\n"
    "\n"
    "Runs the desktop program's commands without a window, on its real state in DIR.\n"
    "\n"
    "One call: COMMAND with its JSON arguments (default {}). The reply value is printed on\n"
    "standard output (exit 0), or the error text on standard error (exit 1).\n"
    "\n"
    "Line mode (no COMMAND): each input line is `COMMAND [JSON-ARGS]`; calls run at once, and "
    "each\n"
    "answer is one line, in the order the calls finish:\n"
    "  {\"ok\":true,\"value\":VALUE,\"command\":\"NAME\",\"line\":N}\n"
    "  {\"ok\":false,\"error\":\"TEXT\",\"command\":\"NAME\",\"line\":N}\n"
    "where N is the number of the input line. At the end of input the harness waits for every\n"
    "call, runs the exit clean-up and ends.\n"
    "\n"
    "Commands:\n";

void usage(std::ostream& out) {
  out << kUsage;
  for (const auto& entry : command_table()) {
    out << "  " << entry.name << (entry.runs == RunsOn::MainThread ? "" : " (task)") << "\n";
  }
  out.flush();
}

}  // namespace

int run_invoke_harness(int argc, char** argv) {
  apply_test_doors_from_env();
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    usage(std::cout);
    return 0;
  }
  if (argc < 3 || std::string(argv[1]) != "--data-dir" || argc > 5) {
    usage(std::cerr);
    return 2;
  }
  std::error_code ec;
  std::filesystem::path data_dir = std::filesystem::absolute(argv[2], ec);
  if (ec) data_dir = argv[2];
  HeadlessApp app(data_dir, build_generated_context().opener_scope);
  if (auto setup = setup_app(app); !setup) {
    std::cerr << setup.error() << std::endl;
    return 1;
  }
  // The application handle lives until the tasks have ended (or the process ends under them).
  const int status = argc == 3 ? line_mode(app) : one_shot(app, argv[3], argc == 5 ? argv[4] : "");
  return end_program(status);
}

}  // namespace vorla::desktop
