// The planned failures and the call log of the simulated Mac, as the tools apply them at the start
// of a run (state format: "faults" and "networksetup_calls" in standin/macos_state.hpp).
#pragma once

#include <optional>
#include <string_view>

#include "tool.hpp"

namespace vorla::macos_standin::tools {

// Looks for the first fault planned for this run of `tool` (counting it down) and, when
// `log_call` is set, appends the arguments to the networksetup call log; one locked update.
// When a fault applies, prints its output, kills the caller if it says so, and returns its status;
// none means the tool does its own work. A state that cannot be read or written ends the run as a
// stand-in failure.
std::optional<int> apply_planned_fault(std::string_view tool, const Args& args,
                                       const StateFile& state, bool log_call);

}  // namespace vorla::macos_standin::tools
