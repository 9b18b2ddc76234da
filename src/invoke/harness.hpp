// vorlane-invoke: the command harness for tests. Runs commands through the real dispatcher and
// AppState (the setup hook included) against one data folder, without a window or a display.
//
//   vorlane-invoke --data-dir DIR COMMAND [JSON-ARGS]
//       one call: the reply's JSON on stdout and exit 0, or the rejection text on stderr and
//       exit 1. The exit event's clean-up runs after the answer, as when the program quits.
//   vorlane-invoke --data-dir DIR
//       one call per line on stdin ("COMMAND JSON-ARGS", the arguments default to {}); each answer
//       is one stdout line {"ok":true,"value":...} or {"ok":false,"error":"..."}, in the order the
//       answers arrive. When input ends, the open calls are awaited and the exit event's clean-up
//       runs.
// A setup failure prints its text on stderr and exits 1; a usage error exits 2. The opener only
// checks the URL against the opener scope and reports "vorlane-invoke: opened URL" on stderr.
// The harness reads the test programs' doors from its environment (test_doors.hpp).
// Built for tests only and never installed.
#pragma once

namespace vorla::desktop {

int run_invoke_harness(int argc, char** argv);

}  // namespace vorla::desktop
