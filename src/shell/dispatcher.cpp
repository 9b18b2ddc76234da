#include <exception>
#include <memory>

#include "desktop/shell/dispatch.hpp"
#include "desktop/shell/tasks.hpp"

namespace vorla::desktop {
namespace {

void answer(const host::InvokeReply& reply, CommandReply&& result) {
  if (result) {
    reply.resolve(result.value());
  } else {
    reply.reject(std::move(result).error());
  }
}

// Runs one entry and answers; nothing escapes (a throwing body ends as "task failed").
void run_and_answer(const CommandEntry& entry, AppState& state, host::AppHandle& app,
                    const std::string& command, const nlohmann::json& args,
                    const host::InvokeReply& reply) {
  try {
    CommandContext ctx{state, app};
    answer(reply, entry.run(ctx, command, args));
  } catch (...) {
    reply.reject(std::string(kTaskFailed));
  }
}

}  // namespace

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

bool dispatch_command_in(std::span<const CommandEntry> table, host::InvokeCall& call) {
  const CommandEntry* entry = find_command(table, call.command);
  if (!entry) return false;
  // setup_app registers the state before the first call can arrive; a miss is a framework defect.
  std::shared_ptr<AppState> state = call.app.state<AppState>();
  if (!state) {
    call.reply.reject("state not managed for command `" + call.command + "`");
    return true;
  }
  if (entry->runs == RunsOn::MainThread) {
    run_and_answer(*entry, *state, call.app, call.command, call.args, call.reply);
    return true;
  }
  // The task keeps the state alive and owns copies of the call; its Join is not needed, the
  // reply channel carries the outcome (and rejects with "task failed" if the job is dropped).
  (void)spawn([entry, state, app = &call.app, command = call.command, args = call.args,
               reply = call.reply] { run_and_answer(*entry, *state, *app, command, args, reply); });
  return true;
}

}  // namespace vorla::desktop
