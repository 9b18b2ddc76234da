// vorlane-client-e2e: the desktop program as the window tests run it. Test build only, never
// installed. It differs from vorlane-client in exactly these visible ways:
//  - WebDriver automation is allowed (WebKitWebDriver drives the window);
//  - the table has one more command, "test_only_throw", whose body throws, to show that such a
//    call is still answered ("task failed");
//  - disconnect_cleanup also appends one line to the file named by VORLA_E2E_CLEANUP_LOG, so the
//    tests can see the exit event run it exactly once;
//  - "--fail-setup" makes the setup hook fail with a fixed text.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "desktop/app/command_table.hpp"
#include "desktop/app/run_app.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/arg_reader.hpp"
#include "test_doors.hpp"

namespace {

using namespace vorla::desktop;

CommandReply test_only_throw(CommandContext&, const NoArgs&) {
  throw std::runtime_error("test-only body failure");
}

KernelStatus counting_cleanup(Guarded<KernelState>& kernel_state,
                              const std::filesystem::path& data_dir) {
  KernelStatus status = disconnect_cleanup(kernel_state, data_dir);
  if (const char* log = std::getenv("VORLA_E2E_CLEANUP_LOG")) {
    std::ofstream(log, std::ios::app) << "disconnect_cleanup\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  vorla::desktop::apply_test_doors_from_env();
  std::vector<CommandEntry> table(command_table().begin(), command_table().end());
  table.push_back({"test_only_throw", RunsOn::Task, &run_command<NoArgs, &test_only_throw>});
  AppHooks hooks;
  hooks.disconnect_cleanup = &counting_cleanup;
  RunOptions options;
  options.commands = table;
  options.hooks = &hooks;
  options.allow_automation = true;
  if (argc > 1 && std::strcmp(argv[1], "--fail-setup") == 0) {
    options.setup_failure_for_tests = "test-only setup failure";
  }
  return run_app(options);
}
