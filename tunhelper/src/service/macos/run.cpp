// The command line: "--help", install mode, "--cleanup-recorded", or the daemon.
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "tunhelper/service.hpp"

namespace vorla::tunhelper::service {
namespace {

// Compares whole arguments at any position, so "--install=x" does not match, while a flag standing
// as another option's value does.
bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

void write_stderr(const std::string& text) {
  std::string line = text;
  std::size_t done = 0;
  // write may take only part of the line, so the loop goes on from done. An error or a zero count
  // ends it silently, as there is no other place to report to.
  while (done < line.size()) {
    ssize_t n = ::write(2, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Setup production_setup() {
  return Setup{install::Layout::production(), tools::ToolPaths::production()};
}

std::string usage_text() {
  return "vorlane-tun-helper\n"
         "  --install --gui <Vorlanix.app/Contents/MacOS/vorlane-client>\n"
         "  --cleanup-recorded\n";
}

// Binds the real paths and tools; run_with takes them as a parameter, so the same logic can work
// on another layout.
int run(const std::vector<std::string>& args) { return run_with(production_setup(), args); }

int run_with(const Setup& setup, const std::vector<std::string>& args) {
  Result<int, std::string> outcome = 1;
  // No exception may end the root daemon without its one line on standard error.
  try {
    outcome = macos::run(setup, args);
  } catch (const std::exception& e) {
    outcome = fail(std::string(e.what()));
  } catch (...) {
    outcome = fail(std::string("internal error"));
  }
  // A failure becomes one line on standard error and exit code 1; on success the number inside
  // outcome is the exit code.
  if (!outcome) {
    write_stderr(outcome.error() + "\n");
    return 1;
  }
  return *outcome;
}

namespace macos {

Result<int, std::string> run(const Setup& setup, const std::vector<std::string>& args) {
  // The order sets the precedence: "--help" beats "--install", which beats "--cleanup-recorded".
  // Arguments that match none of them are not refused but start the daemon.
  if (has(args, "--help")) {
    write_stderr(usage_text());
    return 0;
  }
  if (has(args, "--install")) return install_mode(setup, args);
  if (has(args, "--cleanup-recorded")) {
    // This process started no kernel, so there is no list of children to update; the pid to stop
    // comes from the state file alone.
    cleanup(setup, setup.layout.state_file, nullptr);
    return 0;
  }
  return serve(setup);
}

}  // namespace macos
}  // namespace vorla::tunhelper::service
