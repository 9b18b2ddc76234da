// The command dispatcher: the table of the front end's 44 commands and the one invoke handler
// that the program gives the framework.
//
// dispatch_command matches the name exactly; a name outside the table is not handled (the
// framework then rejects the call with "Command {} not found"). A main-thread command reads its
// arguments, runs its body and answers before dispatch_command returns; a task command is
// spawned on the async runtime, which reads the arguments, runs the body and answers. A missing
// or mistyped argument rejects the call with the framework's "invalid args" text before the body
// runs; a body that throws ends as "task failed". Every handled call is answered exactly once.
//
// dispatch_command runs on the thread that received the call (the GTK main thread in the window).
// The table is constant data; any thread may read it.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/commands.hpp"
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
  // True while the body is not built: `run` then answers the NotImplemented message.
  bool pending = false;
};

// The production table: exactly the 44 commands, nothing else.
[[nodiscard]] std::span<const CommandEntry> command_table();

// The names of the commands still waiting for their body, in table order: exactly the entries
// whose `pending` is set.
[[nodiscard]] std::span<const std::string_view> pending_commands();

// The entry named exactly `name`, or nullptr.
[[nodiscard]] const CommandEntry* find_command(std::span<const CommandEntry> table,
                                               std::string_view name);

// The invoke handler over the production table.
bool dispatch_command(host::InvokeCall& call);
// The same over another table (the production one plus test-only entries, in test builds).
bool dispatch_command_in(std::span<const CommandEntry> table, host::InvokeCall& call);

}  // namespace vorla::desktop
