// The command dispatcher: the invoke handler that the program gives the framework, over a table
// of commands (the production table is desktop/app/command_table.hpp).
//
// dispatch_command_in matches the name exactly; a name outside the table is not handled (the
// framework then rejects the call with "Command {} not found"). A main-thread command reads its
// arguments, runs its body and answers before dispatch_command returns; a task command is
// spawned on the async runtime, which reads the arguments, runs the body and answers. A missing
// or mistyped argument rejects the call with the framework's "invalid args" text before the body
// runs; a body that throws ends as "task failed". Every handled call is answered exactly once.
//
// dispatch_command_in runs on the thread that received the call (the GTK main thread in the
// window). The table is constant data; any thread may read it.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/shell/command.hpp"
#include "host/invoke.hpp"

namespace vorla::desktop {

enum class RunsOn { MainThread, Task };

// Reads the arguments of one command and runs its body.
using CommandRunner = CommandReply (*)(CommandContext& ctx, std::string_view command,
                                       const nlohmann::json& args);

struct CommandEntry {
  std::string_view name;
  RunsOn runs;
  CommandRunner run;
};

// The entry named exactly `name`, or nullptr.
[[nodiscard]] const CommandEntry* find_command(std::span<const CommandEntry> table,
                                               std::string_view name);

// The invoke handler over `table`; false when the table has no such command.
bool dispatch_command_in(std::span<const CommandEntry> table, host::InvokeCall& call);

}  // namespace vorla::desktop
