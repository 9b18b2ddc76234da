#include "test_doors.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/account/api_race.hpp"
#include "desktop/connection/probe_addresses.hpp"
#include "desktop/connection/start_kernel.hpp"
#include "desktop/kernel/kernel_state.hpp"
#include "desktop/shell/tool_paths.hpp"
#include "desktop/tun/helper_client.hpp"

namespace vorla::desktop {
namespace {

std::vector<std::string> split_spaces(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The API-base race against the dev service.
void apply_test_api_addresses_from_env() {
  ApiAddresses a = api_addresses();
  if (const char* urls = std::getenv("VORLANE_TEST_CATALOG_URLS"))
    a.catalog_urls = split_spaces(urls);
  if (const char* origins = std::getenv("VORLANE_TEST_BUILTIN_ORIGINS")) {
    a.builtin_origins = split_spaces(origins);
  }
  replace_api_addresses(std::move(a));
}

// The delay test and the exit probes against the tests' own loopback servers.
void apply_test_probe_addresses_from_env() {
  ProbeAddresses a = probe_addresses();
  if (const char* url = std::getenv("VORLANE_TEST_DELAY_CHECK_URL")) a.delay_check_url = url;
  if (const char* urls = std::getenv("VORLANE_TEST_EXIT_LOOKUP_URLS")) {
    a.exit_lookup_urls = split_spaces(urls);
  }
  replace_probe_addresses(std::move(a));
}

// A start that reaches the named step says "vorlane-invoke: start held at STEP" on stderr and waits
// there until a disconnect moves the start generation (at most 60 s), so a test can disconnect,
// connect again or kill the program at exactly that point of a start.
void apply_test_start_hold_from_env() {
  const char* hold = std::getenv("VORLANE_TEST_START_HOLD");
  if (hold == nullptr || *hold == '\0') return;
  const std::string step(hold);
  replace_start_observer(
      [step](StartStep at, Guarded<KernelState>& kernel_state, std::uint64_t generation) {
        if (to_text(at) != step) return;
        std::fprintf(stderr, "vorlane-invoke: start held at %s\n", step.c_str());
        std::fflush(stderr);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (generation_current(kernel_state, generation) &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
}

std::optional<std::filesystem::path> absolute_path_from_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

void apply_test_doors_from_env() {
  if (auto dir = absolute_path_from_env("VORLANE_TOOLS_DIR")) {
    replace_tool_paths(ToolPaths::in_folder(*dir));
  }
  if (auto socket = absolute_path_from_env("VORLANE_TUN_HELPER_SOCKET")) {
    replace_helper_socket_path(*socket);
  }
  apply_test_api_addresses_from_env();
  apply_test_probe_addresses_from_env();
  apply_test_start_hold_from_env();
}

}  // namespace vorla::desktop
