// The test programs' doors, read from their environment (the window program has none):
//   VORLANE_TOOLS_DIR            a folder holding every macOS tool under its own name
//   VORLANE_TUN_HELPER_SOCKET    the socket of a helper a test started on its own root
//   VORLANE_TEST_CATALOG_URLS    the catalogue addresses, space-separated
//   VORLANE_TEST_BUILTIN_ORIGINS the built-in origins, space-separated
//   VORLANE_TEST_DELAY_CHECK_URL the delay test's check address
//   VORLANE_TEST_EXIT_LOOKUP_URLS the exit lookups, space-separated, tried in their order
//   VORLANE_TEST_START_HOLD      a start step (to_text(StartStep)) at which a start waits
// Paths are taken only when absolute (a relative one would depend on the working folder). Call
// once from main, before any command runs.
#pragma once

namespace vorla::desktop {

void apply_test_doors_from_env();

}  // namespace vorla::desktop
