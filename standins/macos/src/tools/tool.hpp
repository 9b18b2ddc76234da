// Internals of the multi-call stand-in: one entry point per tool, all sharing the state file in
// the folder of the running executable. One process runs one tool; nothing here is shared
// between threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "standin/macos_state.hpp"

namespace vorla::macos_standin::tools {

using Args = std::vector<std::string>;  // the arguments after argv[0]

// The text every tool puts in its help or version answer: none of them is the real program.
inline constexpr const char* kStandInNote =
    "Vorlanix stand-in for the macOS tool (simulated Mac, state in macos-state.json)";

void print_out(std::string_view text);
void print_err(std::string_view text);

// "<tool> (stand-in): <detail>" on standard error; status 1. For a state file that cannot be
// read or written, and for real commands the stand-in does not simulate.
int stand_in_failure(std::string_view tool, std::string_view detail);

int networksetup_main(const Args& args, const StateFile& state);
int netstat_main(const Args& args, const StateFile& state);
int route_main(const Args& args, const StateFile& state);
int osascript_main(const Args& args, const StateFile& state);
int codesign_main(const Args& args, const StateFile& state);
int xattr_main(const Args& args, const StateFile& state);
int launchctl_main(const Args& args, const StateFile& state);
int stat_main(const Args& args, const StateFile& state);
int ps_main(const Args& args);
int kill_main(const Args& args);

// Runs the tool `name` (a base name from kToolNames); -1 when the name is not one of them.
int run_tool(std::string_view name, const Args& args, const StateFile& state);

// The absolute form used as a key of the state's per-file tables (symbolic links resolved, as
// the real tools follow them).
std::string file_key(const std::string& path);

}  // namespace vorla::macos_standin::tools
