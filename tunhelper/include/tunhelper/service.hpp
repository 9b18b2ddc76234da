// The helper's entry and its daemon: command line, install mode, the single-threaded socket
// server, the clean-up paths, and the kernel placement from the caller's bundle.
// Everything runs on the main thread; SHUTDOWN is the only value a signal handler touches.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tunhelper/install.hpp"
#include "tunhelper/policy.hpp"
#include "tunhelper/reap.hpp"
#include "tunhelper/tools.hpp"

namespace vorla::tunhelper::service {

// Where the helper keeps its files and which tools it runs. Production builds take the
// compiled-in values; only the test entry point builds one from its command line.
struct Setup {
  install::Layout layout;
  tools::ToolPaths tools;
};

[[nodiscard]] Setup production_setup();

// The usage text of "--help".
[[nodiscard]] std::string usage_text();

// The production entry: compiled-in layout and tools.
[[nodiscard]] int run(const std::vector<std::string>& args);
// The same with a given setup; writes a mode's error text to standard error and returns 1.
[[nodiscard]] int run_with(const Setup& setup, const std::vector<std::string>& args);

[[nodiscard]] std::optional<std::string> app_root(std::string_view exe_path);
[[nodiscard]] Result<std::string, policy::PolicyDeny> place_from_bundle(
    const std::string& caller, std::string_view arch, const std::string& dest_dir);

namespace macos {

extern std::atomic<bool> SHUTDOWN;
void on_term(int signal_number);

[[nodiscard]] Result<int, std::string> run(const Setup& setup,
                                           const std::vector<std::string>& args);
[[nodiscard]] Result<int, std::string> install_mode(const Setup& setup,
                                                    const std::vector<std::string>& args);
[[nodiscard]] Result<int, std::string> serve(const Setup& setup);
// Stops the kernel recorded in the state file (and its routes); the file is not rewritten.
void cleanup(const Setup& setup, const std::string& state_file, reap::LiveChildren* children);
void finish_exit(const Setup& setup, std::string_view code);
[[nodiscard]] std::optional<std::string> cdhash_of(const tools::ToolPaths& tools,
                                                   const std::string& path);

}  // namespace macos
}  // namespace vorla::tunhelper::service
