// The entry of vorlane-client: assembles the application on the framework (opener plugin, the
// command dispatcher, the setup hook), builds the application context on a thread of its own,
// holds the single-instance lock and runs the event loop until the program ends.
// Main thread only.
#pragma once

#include <span>
#include <string>

#include "desktop/app/hooks.hpp"
#include "desktop/shell/dispatch.hpp"

namespace vorla::desktop {

// What test builds change; the production program passes nothing.
struct RunOptions {
  std::span<const CommandEntry> commands;  // empty: the production table
  const AppHooks* hooks = nullptr;         // null: the real proxy-connection calls
  bool allow_automation = false;           // WebDriver sessions (test builds only)
  std::string setup_failure_for_tests;     // non-empty: the setup hook fails with this text
};

// Returns the process's exit status.
[[nodiscard]] int run_app(const RunOptions& options = {});

}  // namespace vorla::desktop
